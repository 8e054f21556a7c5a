/*
 * Appends data types and fields to a string as JSON documents. A data type is first turned into
 * its wire view; a field writes its members in a fixed order and nests its data type's document.
 * The two string-returning functions assert success instead of answering a Status.
 */
#include <fmt/format.h>

#include "kestrum/datatype/kind_checks.h"
#include "kestrum/error/panic.h"
#include "kestrum/error/try.h"
#include "kestrum/json/wire.h"
#include "kestrum/json/writer.h"
#include "kestrum/wire/documents.h"
#include "kestrum/wire/views.h"

namespace kestrum::wire {

namespace {

// The leading comma means this can only follow a member that is already written.
void key(std::string& out, std::string_view name) {
  out += ',';
  json::write_json_string(out, name);
  out += ':';
}

}  // namespace

Status write_datatype_document(std::string& out, const DataType& t) {
  return write_datatype_wire(out, datatype_wire_of(t));
}

Status write_field_document(std::string& out, const Field& f) {
  out += "{\"name\":";
  json::write_json_string(out, f.name().view());
  key(out, "dtype");
  // Checked here because write_datatype_wire checks the types met inside a view, not the outer
  // one. On refusal the opening members are already in `out`.
  if (auto s = datatype::validate_datatype(f.dtype()); !s) return json::json_error(s.error().message());
  KS_TRY(write_datatype_document(out, f.dtype()));
  key(out, "nullable");
  out += f.nullable() ? "true" : "false";
  if (f.tag() == datatype::DataTypeKindTag::Dictionary) {
    // An id of 0 and an unordered dictionary are left out, so a missing member means 0 or false.
    if (f.dictionary_id() != 0) {
      out += ',';
      write_dictionary_id(out, f.dictionary_id());
    }
    if (f.dictionary_ordered()) {
      key(out, "dictionary_is_ordered");
      out += "true";
    }
  }
  key(out, "metadata");
  out += '{';
  bool first = true;
  for (const auto& [k, v] : f.metadata()) {
    if (!first) out += ',';
    first = false;
    json::write_json_string(out, k.view());
    out += ':';
    json::write_json_string(out, v.view());
  }
  out += "}}";
  return ok();
}

std::string datatype_to_json(const DataType& dtype) {
  std::string out;
  auto s = write_datatype_document(out, dtype);
  KS_ASSERT(s.has_value(), "a data type built by its constructors passes its own check");
  return out;
}

std::string field_to_json(const Field& field) {
  std::string out;
  auto s = write_field_document(out, field);
  KS_ASSERT(s.has_value(), "a field built by its constructors passes its own check");
  return out;
}

}  // namespace kestrum::wire
