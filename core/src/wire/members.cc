/*
 * Looks up single members of a document held as a scalar and turns each into a unit, field, data
 * type or name. Each reader goes through the scalar lookup first, refuses with the member's path
 * when nothing usable is there, and otherwise hands the value to a parser or document reader whose
 * result it returns. The refusals share one path and message builder, so their wording stays
 * uniform, including those raised by other readers.
 */
#include "kestrum/wire/members.h"

#include <fmt/format.h>

#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/messages/expected.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/wire/keywords.h"
#include "kestrum/wire/structural.h"

namespace kestrum::wire {

namespace {

constexpr std::string_view kNothing = "nothing";

Text member_path(std::string_view name) { return Text::copy_unchecked(fmt::format("$.{}", name)); }

Error refusal(Text path, std::string_view what, std::string_view found) {
  return Error::invalid_record(std::move(path), messages::expected_got_message(what, found));
}

Error member_refusal(std::string_view name, std::string_view what, std::string_view found) {
  return refusal(member_path(name), what, found);
}

Text metadata_entry_path(std::string_view key) {
  std::string path = "$.metadata[";
  write_quoted(path, key);
  path += ']';
  return Text::copy_unchecked(path);
}

}  // namespace

Result<datatype::TimeUnit> read_time_unit_member(const Scalar& document) {
  const Scalar* member = scalar::scalar_member(document, "unit");
  std::optional<std::string_view> text = member ? scalar::scalar_text(*member) : std::nullopt;
  // A member without text reads as no unit at all.
  if (!text) return member_refusal("unit", "a time unit", kNothing);
  return parse_temporal_unit(*text);
}

Result<field::Field> read_field_member(const Scalar& document, std::string_view name, FieldDocumentReader reader) {
  const Scalar* member = scalar::scalar_member(document, name);
  if (member == nullptr) return error_field_mapping_absent(name);
  // The reader sees a local scalar that ends with this call, so its result must not keep a
  // reference to it.
  const Scalar copy = *member;
  return reader(copy);
}

Result<DataType> read_datatype_member(const Scalar& document, std::string_view name, DataTypeDocumentReader reader) {
  const Scalar* member = scalar::scalar_member(document, name);
  if (member == nullptr) return member_refusal(name, "a datatype mapping", kNothing);
  const Scalar copy = *member;
  return reader(copy);
}

Result<field::Field> read_field_member(const Scalar& document, std::string_view name) {
  // A lambda without captures converts to the plain function pointer the other overload takes; one
  // with captures would not.
  return read_field_member(document, name, [](const Scalar& value) { return field_from_document(value); });
}

Result<DataType> read_datatype_member(const Scalar& document, std::string_view name) {
  return read_datatype_member(document, name, [](const Scalar& value) { return datatype_from_document(value); });
}

Result<std::optional<Text>> read_optional_name_member(const Scalar& document, std::string_view name) {
  const Scalar* member = scalar::scalar_member(document, name);
  if (member == nullptr) return std::optional<Text>();
  if (auto text = scalar::scalar_text(*member)) {
    // Text payloads are shared; a side's name is a constant word.
    if (member->kind() == scalar::ScalarKind::Side) return std::optional<Text>(Text::copy_unchecked(*text));
    // Reached only for kinds whose text is a payload. Another kind whose text is a constant word
    // needs the copying branch above.
    return std::optional<Text>(member->text_payload());
  }
  return member_refusal(name, "a name", scalar::scalar_kind_name(*member));
}

Error error_field_mapping_absent(std::string_view member) { return member_refusal(member, "a field mapping", kNothing); }

Error error_metadata_value_not_text(const Text& key, std::string_view kind) {
  return refusal(metadata_entry_path(key.view()), "a string metadata value", kind);
}

Error error_metadata_value_not_text(std::string_view key, std::string_view kind) {
  return refusal(metadata_entry_path(key), "a string metadata value", kind);
}

// A key that is not text cannot stand in an entry path, so the refusal names the map itself.
Error error_metadata_keys_not_text(std::string_view kind) {
  return refusal(Text::from_static("$.metadata"), "string metadata keys", kind);
}

}  // namespace kestrum::wire
