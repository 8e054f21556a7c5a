#include "kestrum/document/records.h"

#include <utility>

#include "kestrum/arrow/values.h"
#include "kestrum/document/handles.h"
#include "kestrum/document/json_lines_rows.h"
#include "kestrum/document/readers.h"
#include "kestrum/error/try.h"
#include "kestrum/record_read/document_values.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/serie/infer.h"

namespace kestrum::document {
namespace {

// "expected one of {the four MIME types}, got {base}" at 0.
Error no_document_format(const media_type::MediaType& media) {
  std::string reason =
      "expected one of application/json, application/x-ndjson, application/yaml, application/toml, got ";
  reason.append(media.base().text());
  return Error::parse(Word::from_static("structured text format"), 0, Text::copy_unchecked(reason));
}

const Scalar* record_member(const Scalar& value, std::string_view name) noexcept {
  if (value.kind() != scalar::ScalarKind::Struct) return nullptr;
  for (const auto& [key, member] : value.record_entries()) {
    if (key.view() == name) return &member;
  }
  return nullptr;
}

std::vector<Scalar> items_of(const Scalar& sequence) {
  std::span<const Scalar> items = sequence.serie_items();
  return std::vector<Scalar>(items.begin(), items.end());
}

}  // namespace

std::vector<Scalar> document_root_rows(std::vector<Scalar> values, Format format, std::string_view root_name) {
  if (values.size() != 1) return values;
  const Scalar& only = values.front();
  if (format == Format::Toml) {
    const Scalar* member = record_member(only, root_name);
    if (member != nullptr && scalar::is_serie_kind(member->kind())) return items_of(*member);
    return values;
  }
  if (scalar::is_serie_kind(only.kind())) return items_of(only);
  return values;
}

Result<serie::Serie> read_document_records(const iobase::IOBase& handle, const Field* declared) {
  const media_type::MediaType& media = handle.media_type();
  if (!format_of_mime(media.base())) return no_document_format(media);
  const std::string_view root_name = declared != nullptr ? declared->name().view() : std::string_view("row");

  const DocumentLimits limits;  // 128 levels, 64 MiB, 1,000,000 nodes, 1,024 documents
  KS_ASSIGN_OR_RETURN(DocumentText document, open_document_text(handle, limits));
  std::vector<Scalar> values;
  switch (document.format) {
    case Format::Json: {
      KS_ASSIGN_OR_RETURN(values, parse_json_stream(document.text, limits));
      break;
    }
    case Format::JsonLines: {
      // The lines of a record read are its rows, as many as the input holds:
      // the count of documents bounds a value read, not a table. The input
      // byte limit and each line's depth and node limits still hold.
      DocumentLimits rows = limits;
      rows.max_documents = UINT64_MAX;
      if (declared == nullptr) {
        if (std::optional<serie::Serie> direct = json_lines_rows_direct(document.text, rows)) return std::move(*direct);
      }
      KS_ASSIGN_OR_RETURN(values, parse_json_lines(document.text, rows));
      break;
    }
    case Format::Yaml:
    case Format::Toml: {
      KS_ASSIGN_OR_RETURN(values, read_all_documents(document.text, document.format, limits, true));
      break;
    }
  }
  std::vector<Scalar> rows = document_root_rows(std::move(values), document.format, root_name);

  KS_ASSIGN_OR_RETURN(Field root, declared != nullptr ? Result<Field>(*declared)
                                                      : serie::infer_struct_field(scalar::serie_scalar_from_values(rows)));
  std::vector<Scalar> typed;
  typed.reserve(rows.size());
  for (Scalar& row : rows) {
    KS_ASSIGN_OR_RETURN(Scalar value, record_read::field_value_from_document(root, std::move(row)));
    typed.push_back(std::move(value));
  }
  KS_ASSIGN_OR_RETURN(auto built, arrow_bridge::arrow_array_from_scalars(root, typed));
  return std::move(built.first);
}

}  // namespace kestrum::document
