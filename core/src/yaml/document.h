#pragma once
// YAML documents: one document read into a value tree, and value trees
// written as YAML text.
//
// Reading (libyaml's parser) takes exactly one document and builds the same
// value tree the other structural readers take: mappings as map values in
// document order (a repeated key is refused), sequences as serie values,
// scalars by the YAML 1.2 core schema (null, booleans, integers in decimal,
// octal "0o" and hexadecimal "0x", floats with .inf and .nan), quoted
// scalars and "!" as text, and the standard tags !!str, !!int, !!float,
// !!bool, !!null and !!binary (base64, read as bytes). An unknown tag is
// refused. Anchors and aliases are followed, every expansion counted against
// the node limit. Refusals are Codec errors of the format "yaml" at the byte
// offset of the fault.
//
// Writing answers block style, one key per line, indented by the given
// number of spaces (0 meaning 2, at most 16), or the compact form (one flow
// line) when no indentation is given; the text always ends with a newline.
// Strings are written plain only where no YAML 1.1 or 1.2 reader could take
// them for anything else, and double-quoted otherwise.
//
// Thread-safety: pure functions; nothing shared is touched.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/coding/stream.h"
#include "kestrum/error/error.h"
#include "kestrum/field/field.h"
#include "kestrum/json/parser.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::yaml {

// The one document of `text` under `limits` (nesting depth, input bytes,
// decoded nodes; alias expansions count as the nodes they repeat).
// An input longer than max_input_bytes is refused at that limit before
// anything is read.
Result<Scalar> parse_yaml_document(std::string_view text, const json::DocumentLimits& limits);
// Every document of `text` in order, each under the limits of its own (node
// count and anchors start afresh); at most max_documents of them.
Result<std::vector<Scalar>> parse_yaml_documents(std::string_view text, const json::DocumentLimits& limits);

// The documents of a byte source, read as far as the next one needs; the
// byte budget and the document count hold for the whole stream, the other
// limits for each document. After a failure or the end only the end follows.
class YamlDocumentStream {
 public:
  virtual ~YamlDocumentStream() = default;
  virtual Result<std::optional<Scalar>> next() = 0;
};
std::unique_ptr<YamlDocumentStream> open_yaml_document_stream(std::unique_ptr<coding::ByteSource> source,
                                                              const json::DocumentLimits& limits);

// The YAML text of a value tree; keys that are no scalar text (containers,
// dates, decimals, bytes) are written after "? ". Refuses a tree nested deeper than 128
// levels and the leaves the JSON form
// refuses.
Result<std::string> write_yaml(const Scalar& tree, std::optional<uint8_t> indent);

// A field's document (value::field_value_tree) as YAML text.
Result<std::string> field_into_yaml(const Field& field, std::optional<uint8_t> indent);

}  // namespace kestrum::yaml
