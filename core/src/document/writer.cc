/*
 * Writes one value as JSON, JSON lines, YAML or TOML by handing it to the writer of that format.
 * The appending form works on the caller's buffer, and the string-returning form runs it on a
 * fresh one that is dropped on failure. YAML and TOML text is built whole first and appended only
 * on success.
 */
#include "kestrum/document/writer.h"

#include <algorithm>

#include "kestrum/error/try.h"
#include "kestrum/toml/document.h"
#include "kestrum/string/text.h"
#include "kestrum/yaml/document.h"

namespace kestrum::document {

Status encode_document_into(std::string& out, const Scalar& value, Format format, JsonIndent indent) {
  switch (format) {
    case Format::Json: return wire::write_json_value(out, value, indent);
    case Format::JsonLines: {
      // An empty sequence appends nothing; a failing item returns with the lines before it already
      // in `out`.
      if (scalar::is_serie_kind(value.kind())) {
        for (const Scalar& item : value.serie_items()) {
          KS_TRY(wire::write_json_value(out, item, indent));
          out.push_back('\n');
        }
        return {};
      }
      KS_TRY(wire::write_json_value(out, value, indent));
      out.push_back('\n');
      return {};
    }
    case Format::Yaml: {
      // Compact is the flow style; every other layout the block style.
      std::optional<uint8_t> step;
      // Form 2 with count 40 gives step 16 and with count 0 gives 2; form 1 leaves it unset.
      if (indent.form != 1) step = indent.form == 2 && indent.count > 0 ? std::min<uint8_t>(indent.count, 16) : 2;
      KS_ASSIGN_OR_RETURN(std::string text, yaml::write_yaml(value, step));
      out.append(text);
      return {};
    }
    case Format::Toml: {
      // Spaces and tabs write arrays one item per line.
      std::optional<std::string> unit;
      // Unlike the YAML step, a count of 0 still sets a unit, the empty string.
      if (indent.form == 2) unit = std::string(std::min<uint8_t>(indent.count, 16), ' ');
      if (indent.form == 3) unit = std::string("\t");
      KS_ASSIGN_OR_RETURN(std::string text, toml::write_toml(value, std::nullopt, std::move(unit)));
      out.append(text);
      return {};
    }
  }
  return {};
}

Result<std::string> encode_document(const Scalar& value, Format format, JsonIndent indent) {
  std::string out;
  KS_TRY(encode_document_into(out, value, format, indent));
  return out;
}

Result<std::string> text_output_string(std::string buffer) {
  const std::string fault = utf8_fault_detail(buffer);
  if (fault.empty()) return buffer;
  return Error::codec(Word::from_static("text"), 0, Text::copy_unchecked("expected UTF-8 output, got " + fault));
}

}  // namespace kestrum::document
