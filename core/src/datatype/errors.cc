#include "kestrum/datatype/errors.h"

#include <fmt/format.h>

#include "kestrum/datatype/grammar.h"
#include "kestrum/error/panic.h"
#include "kestrum/error/quoted.h"
#include "kestrum/error/rep.h"

namespace kestrum::datatype {

namespace {
Error record_at_root(std::string reason) {
  return Error::invalid_record(Text::from_static("$"), Text::copy_unchecked(reason));
}
}  // namespace

Error error_near_wrapped(std::string_view text, std::size_t position, Error inner) {
  return error_near(text, position, inner.message());
}

Error error_near_reanchored(std::string_view text, std::size_t position, Error inner) {
  if (const auto* parse = error_as<errors::Parse>(inner)) {
    return error_near(text, position + parse->position + 1, parse->reason.view());
  }
  return error_near(text, position + 1, inner.message());
}

Error error_arrow_field_missing_dtype(const DatatypeParser& p) {
  return error_near(p.text, p.here(), "Arrow field is missing dtype");
}

Error error_arrow_field_missing_name(const DatatypeParser& p) {
  return error_near(p.text, p.here(), "Arrow field is missing a name outside a named child context");
}

Error error_fixed_width(Word kind, uint64_t width) {
  return Error::invalid_data_type(
      kind, Text::copy_unchecked(fmt::format("fixed width {} is outside the i32 range Arrow counts in", width)));
}

Word arithmetic_operation_name(uint8_t code) {
  switch (code) {
    case 0: return "addition";
    case 1: return "subtraction";
    case 2: return "multiplication";
    case 3: return "division";
    case 4: return "remainder";
    default: panic("an arithmetic operation code is one of 0 to 4");
  }
}

Word temporal_kind_name(const DataType& t) noexcept {
  switch (t.tag()) {
    case DataTypeKindTag::DateTime64:
    case DataTypeKindTag::Date32:
    case DataTypeKindTag::Date64:
    case DataTypeKindTag::Time32:
    case DataTypeKindTag::Time64:
    case DataTypeKindTag::Duration32:
    case DataTypeKindTag::Duration64:
      return Word::from_static(datatype_id_name(t.id()));
    default:
      return "temporal";
  }
}

Error error_temporal_shift_overflow(const DataType& t, bool subtract, Error inner) {
  (void)std::move(inner);
  return Error::arithmetic_overflow(subtract ? Word("subtraction") : Word("addition"), temporal_kind_name(t));
}

Error error_temporal_operation_overflow(const DataType& t, uint8_t code, Error inner) {
  (void)std::move(inner);
  return Error::arithmetic_overflow(arithmetic_operation_name(code), temporal_kind_name(t));
}

Error error_value_operation(uint8_t code, Word left_kind, Word right_kind, Error inner) {
  return Error::invalid_arithmetic(arithmetic_operation_name(code), left_kind, right_kind,
                                   Text::copy_unchecked(inner.message()));
}

Error error_value_without_payload(DataTypeId id, uint64_t position) {
  return Error::codec("value", position,
                      Text::copy_unchecked(fmt::format("{} holds no value of its own", datatype_id_name(id))));
}

Error error_byte_length(std::string_view bound, uint64_t length) {
  return record_at_root(fmt::format("expected {}, got {} bytes", bound, length));
}

Error error_payload_utf8(std::string_view utf8_error) {
  return record_at_root(fmt::format("payload is not UTF-8: {}", utf8_error));
}

Error error_decimal_text(std::string_view problem, std::string_view text) {
  std::string reason(problem);
  reason += ": ";
  write_quoted(reason, text);
  return Error::parse("decimal", 0, Text::copy_unchecked(reason));
}

Error error_variant_dictionary_key_utf8(uint64_t key, uint64_t position) {
  return Error::codec("variant", position,
                      Text::copy_unchecked(fmt::format("dictionary key {} offsets split UTF-8 text", key)));
}

Error error_variant_decimal_scale(int8_t scale, uint64_t position) {
  return Error::codec("variant", position,
                      Text::copy_unchecked(fmt::format("a decimal of scale {} past what 128 bits hold at scale 0",
                                                       static_cast<int>(scale))));
}

Result<int32_t> time32_from_count(int64_t count) {
  if (count < INT32_MIN || count > INT32_MAX)
    return record_at_root(fmt::format("time count {} does not fit time32", count));
  return static_cast<int32_t>(count);
}

Result<int32_t> duration32_from_count(int64_t count) {
  if (count < INT32_MIN || count > INT32_MAX)
    return record_at_root(fmt::format("duration count {} does not fit duration32", count));
  return static_cast<int32_t>(count);
}

}  // namespace kestrum::datatype
