// DataType.from_yaml, into_yaml, from_toml and into_toml: the structural
// document of a data type in YAML and TOML, read under the document limits
// and written by the YAML and TOML writers; and the one way a writer's text
// becomes a str, which Field's documents share.
#include "kestrum/document/writer.h"
#include "kestrum/toml/document.h"
#include "kestrum/value/value_tree.h"
#include "kestrum/wire/structural.h"
#include "kestrum/yaml/document.h"
#include "kspy/datatype/datatype_members.h"
#include "kspy/datatype/datatype_object.h"
#include "kspy/glue/args.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/text.h"

namespace kestrum::py {

namespace {

// The limits of one document read: nesting depth 128, 64 MiB of input,
// 1,000,000 decoded nodes (alias expansions included), 1,024 documents.
constexpr json::DocumentLimits kDataTypeDocumentLimits{};

PyResult<Ref> read_data_type_document(Result<Scalar> tree) {
  if (!tree) return render_error(std::move(tree.error()));
  Result<DataType> read = wire::datatype_from_document(std::move(*tree));
  if (!read) return render_error(std::move(read.error()));
  return new_data_type_object(std::move(*read));
}

}  // namespace

PyResult<Ref> document_output_text(Result<std::string> text) {
  if (!text) return render_error(std::move(text.error()));
  KS_PY_ASSIGN(std::string checked_text, from_core(document::text_output_string(std::move(*text))));
  return py_text(checked_text);
}

PyResult<Ref> dt_from_yaml(Call& c) {
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(0));
  return read_data_type_document(yaml::parse_yaml_document(text, kDataTypeDocumentLimits));
}

PyResult<Ref> dt_from_toml(Call& c) {
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(0));
  return read_data_type_document(toml::parse_toml_document(text, kDataTypeDocumentLimits));
}

// `indent`: absent means 2, None the compact flow form.
PyResult<Ref> dt_into_yaml(Call& c) {
  std::optional<uint8_t> indent = 2;
  if (c.given(0)) {
    KS_PY_ASSIGN(indent, c.optional<uint8_t>(0));
  }
  KS_PY_ASSIGN(DataType value, data_type_from_python(c.self()));
  return document_output_text(yaml::write_yaml(value::datatype_value_tree(value), indent));
}

PyResult<Ref> dt_into_toml(Call& c) {
  KS_PY_ASSIGN(std::optional<uint8_t> indent, c.optional<uint8_t>(0));
  KS_PY_ASSIGN(DataType value, data_type_from_python(c.self()));
  return document_output_text(toml::write_toml(value::datatype_value_tree(value), indent));
}

}  // namespace kestrum::py
