// Test hooks over the VIveva dictionary reader: what one read of a file
// collected, as a JSON text the tests compare with another XML reader's view
// of the same bytes.
#include <string>

#include "kestrum/datatype/datatype.h"
#include "kestrum/fix/properties.h"
#include "kestrum/fix/viveva.h"
#include "kestrum/json/writer.h"
#include "kspy/glue/class_table.h"
#include "kspy/glue/errors.h"
#include "kspy/module.h"

namespace kestrum::py {
namespace {

void write_member_tags(std::string& out, const Field& field) {
  out += '[';
  bool first = true;
  for (const Field& member : field.dtype().struct_fields()) {
    if (!first) out += ',';
    first = false;
    if (const Field* item = member.dtype().item_field()) {
      // A repeating group: its counter came just before it; its members nest.
      write_member_tags(out, *item);
      continue;
    }
    Result<std::optional<int32_t>> tag = fix::fix_tag(member);
    out += tag && *tag ? std::to_string(**tag) : std::string("null");
  }
  out += ']';
}

// viveva_summary(text): {"tags": [[tag, name, description|null, [code values]]...],
// "roots": [[name, member tags (a nested list per group)]...], "msgtypes": [codes]}.
PyResult<Ref> summary_hook(Call& c) {
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(0));
  fix::CfbReader reader(text, std::nullopt);
  if (Status read = fix::read_cfb_document(reader); !read) return error_to_python(read.error());
  std::string out = "{\"tags\":[";
  for (std::size_t i = 0; i < reader.entries.size(); ++i) {
    const fix::VocabularyEntry& entry = reader.entries[i];
    if (i) out += ',';
    out += '[' + std::to_string(entry.tag) + ',';
    json::write_json_string(out, entry.field.name().view());
    out += ',';
    auto description = entry.field.metadata().find(Text::from_static("description"));
    if (description == entry.field.metadata().end()) {
      out += "null";
    } else {
      json::write_json_string(out, description->second.view());
    }
    out += ",[";
    for (std::size_t j = 0; j < entry.codes.size(); ++j) {
      if (j) out += ',';
      json::write_json_string(out, entry.codes[j].value.view());
    }
    out += "]]";
  }
  out += "],\"roots\":[";
  for (std::size_t i = 0; i < reader.roots.size(); ++i) {
    if (i) out += ',';
    out += '[';
    json::write_json_string(out, reader.roots[i].name().view());
    out += ',';
    write_member_tags(out, reader.roots[i]);
    out += ']';
  }
  out += "],\"msgtypes\":[";
  for (std::size_t i = 0; i < reader.msgtypes.size(); ++i) {
    if (i) out += ',';
    json::write_json_string(out, reader.msgtypes[i].value.view());
  }
  out += "]}";
  return checked(PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
}

// viveva_registry_counts(text, dialect): (scalar fields, definitions, message definitions).
PyResult<Ref> registry_hook(Call& c) {
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(0));
  KS_PY_ASSIGN(std::string_view dialect, c.get<std::string_view>(1));
  auto read = fix::read_cfb_registry(text, dialect.empty() ? std::nullopt : std::optional<std::string_view>(dialect));
  if (!read) return error_to_python(read.error());
  return checked(Py_BuildValue("(nnn)", static_cast<Py_ssize_t>(read->registry.stored_fields().size()),
                               static_cast<Py_ssize_t>(read->registry.catalog().definitions().size()),
                               static_cast<Py_ssize_t>(read->messages.size())));
}

using F = Members<"">;
const MemberRow kHooks[] = {
    F::method<"viveva_summary(text)", &summary_hook>(),
    F::method<"viveva_registry_counts(text, dialect)", &registry_hook>(),
};

}  // namespace

PyStatus add_viveva_hooks(PyObject* module) {
  for (const MemberRow& row : kHooks) KS_PY_TRY(add_function(module, row));
  return {};
}

}  // namespace kestrum::py
