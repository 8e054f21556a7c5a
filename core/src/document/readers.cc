/*
 * Reads JSON, JSON lines, YAML or TOML bytes into Scalar values under shared limits. JSON is
 * parsed to a node tree that document_to_value converts, while YAML and TOML trees go through
 * records_from_text_mappings to turn text-keyed mappings into records. The line and stream readers
 * cut the input into pieces, read each as a document of its own and shift its error positions by
 * the piece's start. read_one_document and read_all_documents choose the route by format.
 */
#include "kestrum/document/readers.h"

#include <cmath>
#include <limits>
#include <utility>

#include "kestrum/error/rep.h"
#include "kestrum/error/try.h"
#include "kestrum/json/extent.h"
#include "kestrum/json/scanner.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/string/text.h"
#include "kestrum/toml/document.h"
#include "kestrum/yaml/document.h"

namespace kestrum::document {
namespace {

using scalar::ScalarKind;

Error document_fault(Word label, uint64_t position, std::string_view reason) {
  return Error::codec(label, position, Text::copy_unchecked(reason));
}

// Stays at the 64-bit maximum instead of wrapping; a wrapped count would restart near 0 and slip
// under its limit.
uint64_t add_saturating(uint64_t a, uint64_t b) noexcept {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

const Word kJson = Word::from_static("json");

// An empty line counts as blank too.
bool blank_line(std::string_view line) {
  for (char c : line)
    if (!json::is_json_whitespace(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

Result<Scalar> document_to_value(const json::DocumentNode& node, uint64_t depth, ConversionContext& context) {
  // Equality passes: with max_depth 2, nodes at depths 0, 1 and 2 convert and one at depth 3
  // fails.
  if (depth > context.limits.max_depth) return document_fault(context.label, 0, "nesting depth limit exceeded");
  // The count lives in the context, so it runs over the whole tree and not per branch. A context
  // used for a second tree would go on from the first one's total.
  context.nodes = add_saturating(context.nodes, 1);
  if (context.nodes > context.limits.max_nodes) return document_fault(context.label, 0, "decoded node limit exceeded");
  using json::NodeKind;
  switch (node.kind()) {
    case NodeKind::Null: return Scalar::null();
    case NodeKind::Bool: return Scalar::boolean(node.as_bool());
    case NodeKind::I64: return Scalar::i64(node.as_i64());
    case NodeKind::U64: return Scalar::u64(node.as_u64());
    case NodeKind::I128: return Scalar::i128(node.as_i128());
    case NodeKind::U128: return Scalar::u128(node.as_u128());
    case NodeKind::F64: {
      const double v = node.as_f64();
      // Any NaN becomes the same quiet NaN, so sign and payload bits from the input do not
      // survive.
      return Scalar::f64(std::isnan(v) ? std::numeric_limits<double>::quiet_NaN() : v);
    }
    case NodeKind::String: return Scalar::string(node.as_string());
    case NodeKind::Array: {
      std::vector<Scalar> items;
      items.reserve(node.as_array().size());
      for (const json::DocumentNode& item : node.as_array()) {
        KS_ASSIGN_OR_RETURN(Scalar v, document_to_value(item, add_saturating(depth, 1), context));
        items.push_back(std::move(v));
      }
      return scalar::serie_scalar_from_values(std::move(items));
    }
    case NodeKind::Object: {
      const uint64_t child = add_saturating(depth, 1);
      std::vector<scalar::OwnedNamedValue> fields;
      fields.reserve(node.as_object().size());
      for (const json::DocumentMember& member : node.as_object()) {
        // The key is a node of its own: it counts, and it sits one level down.
        if (child > context.limits.max_depth) return document_fault(context.label, 0, "nesting depth limit exceeded");
        // `{"a": 1}` comes to three nodes: the object, the key and the value.
        context.nodes = add_saturating(context.nodes, 1);
        if (context.nodes > context.limits.max_nodes) {
          return document_fault(context.label, 0, "decoded node limit exceeded");
        }
        KS_ASSIGN_OR_RETURN(Scalar v, document_to_value(member.value, child, context));
        fields.emplace_back(member.key, std::move(v));
      }
      Result<Scalar> record = scalar::record_scalar_from_fields(std::move(fields));
      // Replaces the builder's own error, so that callers see a Codec error under the format's
      // label. The position is 0 because no byte offset is tracked during conversion.
      if (!record) return document_fault(context.label, 0, "record contains a duplicate field name");
      return record;
    }
  }
  return Scalar::null();
}

Result<Scalar> records_from_text_mappings(Scalar value, Word label) {
  const ScalarKind kind = value.kind();
  if (scalar::is_serie_kind(kind)) {
    bool nested = false;
    for (const Scalar& item : value.serie_items()) {
      const ScalarKind k = item.kind();
      // A sequence with no sequence or mapping directly in it is returned as it came, without a
      // rebuild. Looking one level down is enough, since the recursion below handles what lies
      // deeper.
      nested = nested || scalar::is_serie_kind(k) || scalar::is_mapping_kind(k);
    }
    if (!nested) return value;
    std::vector<Scalar> items;
    items.reserve(value.serie_items().size());
    for (const Scalar& item : value.serie_items()) {
      KS_ASSIGN_OR_RETURN(Scalar v, records_from_text_mappings(item, label));
      items.push_back(std::move(v));
    }
    return scalar::serie_scalar_from_values(std::move(items));
  }
  // Scalars come back unchanged, and so do values that are records already: their fields are not
  // looked into.
  if (!scalar::is_mapping_kind(kind)) return value;
  // Starts true, so an empty mapping takes the record route.
  bool all_text = true;
  std::vector<std::pair<Scalar, Scalar>> pairs;
  pairs.reserve(value.mapping_pairs().size());
  for (const auto& [key, item] : value.mapping_pairs()) {
    // Only Utf8String counts as text, and one other key, such as an integer, keeps the entire
    // mapping a mapping. The test is on the key as it arrived, before its own conversion.
    all_text = all_text && key.kind() == ScalarKind::Utf8String;
    KS_ASSIGN_OR_RETURN(Scalar k, records_from_text_mappings(key, label));
    KS_ASSIGN_OR_RETURN(Scalar v, records_from_text_mappings(item, label));
    pairs.emplace_back(std::move(k), std::move(v));
  }
  if (!all_text) {
    Result<Scalar> mapping = scalar::mapping_scalar_from_pairs(std::move(pairs));
    if (!mapping) return document_fault(label, 0, "mapping contains a duplicate key");
    return mapping;
  }
  Result<Scalar> record = scalar::record_scalar_from_map_entries(std::move(pairs));
  if (!record) return document_fault(label, 0, "record contains a duplicate field name");
  return record;
}

Result<Scalar> json_document_value(std::string_view bytes, const DocumentLimits& limits) {
  KS_ASSIGN_OR_RETURN(json::DocumentNode tree, json::parse_json_document(bytes, limits));
  // The tree holds the nodes the parse let through; converting it counts
  // them again under the bound the parse ended with.
  DocumentLimits converted = limits;
  converted.max_nodes = limits.node_limit_at(bytes.size());
  // The count starts at 0 on every call, so each JSON line or stream value has a node budget of
  // its own.
  ConversionContext context{kJson, converted, 0};
  return document_to_value(tree, 0, context);
}

Result<Scalar> json_document_value_at(std::string_view bytes, const DocumentLimits& limits, uint64_t base) {
  Result<Scalar> value = json_document_value(bytes, limits);
  // A fault at byte 3 of a piece that starts at byte 100 is reported at 103.
  if (!value) return json::shift_codec_error(std::move(value).error(), base);
  return value;
}

Result<std::vector<Scalar>> parse_json_lines(std::string_view bytes, const DocumentLimits& limits) {
  // The bound is on the whole input, not on a line, and an input of exactly max_input_bytes
  // passes.
  if (bytes.size() > limits.max_input_bytes) {
    return document_fault(kJson, limits.max_input_bytes, "input byte limit exceeded");
  }
  std::vector<Scalar> values;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t feed = bytes.find('\n', start);
    const std::size_t end = feed == std::string_view::npos ? bytes.size() : feed;
    std::string_view line = bytes.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!blank_line(line)) {
      // Tested before the line is parsed: with max_documents 2, a third non-blank line fails at
      // its first byte even if it is malformed JSON.
      if (values.size() >= limits.max_documents) return document_fault(kJson, start, "document limit exceeded");
      KS_ASSIGN_OR_RETURN(Scalar v, json_document_value_at(line, limits, start));
      values.push_back(std::move(v));
    }
    // The last line needs no line feed. If the input does end in one, `start` becomes bytes.size()
    // and the loop stops without seeing an extra empty line.
    if (feed == std::string_view::npos) break;
    start = feed + 1;
  }
  return values;
}

Result<std::vector<Scalar>> parse_json_stream(std::string_view bytes, const DocumentLimits& limits) {
  if (bytes.size() > limits.max_input_bytes) {
    return document_fault(kJson, limits.max_input_bytes, "input byte limit exceeded");
  }
  std::vector<Scalar> values;
  std::size_t at = 0;
  for (;;) {
    while (at < bytes.size() && json::is_json_whitespace(static_cast<unsigned char>(bytes[at]))) ++at;
    // Input that is empty or all white space succeeds with no values.
    if (at >= bytes.size()) return values;
    // Finds only where the value ends; the parser then reads that slice.
    auto end = json::scan_json_value_extent(bytes, at);
    if (!end) {
      const json::ExtentFault& f = end.error();
      std::string reason(f.reason);
      if (f.line != 0) reason += " at line " + std::to_string(f.line) + " column " + std::to_string(f.column);
      // The scan works on the whole input, so this offset already counts from its start and is not
      // shifted, unlike the parser's errors below.
      return document_fault(kJson, json::extent_fault_offset(bytes, f.line, f.column), reason);
    }
    if (values.size() >= limits.max_documents) return document_fault(kJson, at, "document limit exceeded");
    KS_ASSIGN_OR_RETURN(Scalar v, json_document_value_at(bytes.substr(at, *end - at), limits, at));
    values.push_back(std::move(v));
    // No separator is asked for between values, which is what lets `[1][2]` read as two.
    at = *end;
  }
}

namespace {

Status check_toml_input(std::string_view bytes, const DocumentLimits& limits, bool bytes_checked) {
  const Word toml = Word::from_static("toml");
  // Size comes first, so an oversized input is refused without a pass over its bytes.
  if (bytes.size() > limits.max_input_bytes) return document_fault(toml, limits.max_input_bytes, "input byte limit exceeded");
  if (!bytes_checked) {
    // The length of the valid prefix is also the offset of the first bad byte, so it serves as the
    // error position.
    const std::size_t valid = valid_utf8_prefix(bytes);
    if (valid != bytes.size()) return document_fault(toml, valid, "input is not valid UTF-8");
  }
  return {};
}

Result<Scalar> toml_value(std::string_view bytes, const DocumentLimits& limits, bool bytes_checked) {
  // A TOML input is always one document, so only a limit of none refuses it,
  // before any byte is looked at.
  if (limits.max_documents == 0) {
    return Error::codec(Word::from_static("toml"), 0, Text::from_static("document limit exceeded"));
  }
  KS_TRY(check_toml_input(bytes, limits, bytes_checked));
  KS_ASSIGN_OR_RETURN(Scalar tree, toml::parse_toml_document(bytes, limits));
  return records_from_text_mappings(std::move(tree), Word::from_static("toml"));
}

}  // namespace

Result<Scalar> read_one_document(std::string_view bytes, Format format, const DocumentLimits& limits,
                                 bool bytes_checked) {
  switch (format) {
    case Format::Json: return json_document_value(bytes, limits);
    case Format::JsonLines: {
      // max_documents bounds the lines here, although they come back as one value.
      KS_ASSIGN_OR_RETURN(std::vector<Scalar> values, parse_json_lines(bytes, limits));
      return scalar::serie_scalar_from_values(std::move(values));
    }
    case Format::Yaml: {
      KS_ASSIGN_OR_RETURN(Scalar tree, yaml::parse_yaml_document(bytes, limits));
      return records_from_text_mappings(std::move(tree), Word::from_static("yaml"));
    }
    // Only this format uses `bytes_checked`; the other cases ignore it.
    case Format::Toml: return toml_value(bytes, limits, bytes_checked);
  }
  return Scalar::null();
}

Result<std::vector<Scalar>> read_all_documents(std::string_view bytes, Format format, const DocumentLimits& limits,
                                               bool bytes_checked) {
  switch (format) {
    case Format::Json: return parse_json_stream(bytes, limits);
    case Format::JsonLines: return parse_json_lines(bytes, limits);
    case Format::Yaml: {
      KS_ASSIGN_OR_RETURN(std::vector<Scalar> trees, yaml::parse_yaml_documents(bytes, limits));
      for (Scalar& tree : trees) {
        // Each tree is moved out, converted and put back in its slot, which keeps the document
        // order. The first failure gives up the whole list.
        KS_ASSIGN_OR_RETURN(tree, records_from_text_mappings(std::move(tree), Word::from_static("yaml")));
      }
      return trees;
    }
    case Format::Toml: {
      KS_ASSIGN_OR_RETURN(Scalar value, toml_value(bytes, limits, bytes_checked));
      std::vector<Scalar> one;
      one.push_back(std::move(value));
      return one;
    }
  }
  return std::vector<Scalar>{};
}

}  // namespace kestrum::document
