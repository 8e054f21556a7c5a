#include "kestrum/scalar/value_forms.h"

#include <cstring>
#include <iterator>

#include <fmt/format.h>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/panic.h"
#include "kestrum/timezone/timezone.h"
#include "kestrum/uuid/uuid.h"

namespace kestrum::scalar {

ByteValue ByteValue::inline_copy(std::string_view bytes) {
  KS_ASSERT(bytes.size() <= kInlineCapacity, "an inline byte value holds at most 30 bytes");
  ByteValue out;
  out.form_ = Form::Inline;
  out.length_ = static_cast<uint8_t>(bytes.size());
  if (!bytes.empty()) std::memcpy(out.inline_.data(), bytes.data(), bytes.size());
  return out;
}

ByteValue ByteValue::static_bytes(std::string_view bytes) noexcept {
  ByteValue out;
  out.form_ = Form::Static;
  out.view_ = bytes;
  return out;
}

ByteValue ByteValue::shared_copy(std::string_view bytes) {
  ByteValue out;
  out.form_ = Form::Shared;
  Arc<std::string> block = Arc<std::string>::make(bytes);
  out.view_ = *block;
  out.owner_ = std::move(block);
  return out;
}

ByteValue ByteValue::shared_of(Scalar owner) noexcept {
  ByteValue out;
  out.form_ = Form::Shared;
  out.owner_ = std::move(owner);
  out.view_ = std::get<Scalar>(out.owner_).byte_payload();
  return out;
}

std::string_view ByteValue::bytes() const noexcept {
  switch (form_) {
    case Form::None: return {};
    case Form::Inline: return {inline_.data(), length_};
    case Form::Static:
    case Form::Shared: return view_;
  }
  return {};
}

namespace {
constexpr bool is_code_family(DataTypeId id) noexcept {
  const auto n = static_cast<uint8_t>(id);
  return n >= 112 && n <= 127;
}

ByteValue owned_bytes(std::string_view bytes) {
  return bytes.size() <= ByteValue::kInlineCapacity ? ByteValue::inline_copy(bytes) : ByteValue::shared_copy(bytes);
}
}  // namespace

std::optional<std::string_view> scalar_bytes(const Scalar& value) noexcept {
  const ScalarKind kind = value.kind();
  if (is_string_kind(kind)) return value.text_payload().view();
  if (is_code_family(scalar_datatype_id(value))) return scalar_text(value);
  if (is_byte_kind(kind)) return value.byte_payload();
  return std::nullopt;
}

ByteValue scalar_bytes_value(const Scalar& value) {
  const ScalarKind kind = value.kind();
  if (kind == ScalarKind::Uuid) {
    const uuid::UuidBytes b = value.uuid_bytes();
    return ByteValue::inline_copy(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  if (is_byte_kind(kind)) {
    if (value.bytes_are_inline()) return ByteValue::inline_copy(value.byte_payload());
    if (value.bytes_are_shared()) return ByteValue::shared_of(value);
    return ByteValue::static_bytes(value.byte_payload());
  }
  if (kind == ScalarKind::Geometry || kind == ScalarKind::Geography) {
    const std::string_view wkb = value.byte_payload();
    if (wkb.size() <= ByteValue::kInlineCapacity) return ByteValue::inline_copy(wkb);
    return ByteValue::shared_of(value);
  }
  if (auto text = scalar_text(value)) return owned_bytes(*text);
  return ByteValue::none();
}

Text decimal_value_text(const decimal::Decimal32& value) { return Text::copy_unchecked(decimal::decimal_text(value)); }
Text decimal_value_text(const decimal::Decimal64& value) { return Text::copy_unchecked(decimal::decimal_text(value)); }
Text decimal_value_text(const decimal::Decimal128& value) { return Text::copy_unchecked(decimal::decimal_text(value)); }
Text decimal_value_text(const decimal::Decimal256& value) { return Text::copy_unchecked(decimal::decimal_text(value)); }

Text uuid_text(const uuid::UuidBytes& value) { return uuid::format_uuid_text(value); }

Text version_text(const Version& value) {
  std::string out = fmt::format("{}", value.major);
  if (value.minor != 0 || value.patch != 0) fmt::format_to(std::back_inserter(out), ".{}", value.minor);
  if (value.patch != 0) fmt::format_to(std::back_inserter(out), ".{}", value.patch);
  return Text::copy_unchecked(out);
}

int compare_byte_values(const ByteValue& a, const ByteValue& b) noexcept {
  const int order = a.bytes().compare(b.bytes());
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

void write_temporal_value_text(std::string& out, int64_t count, datatype::TimeUnit unit, timezone::Timezone zone) {
  fmt::format_to(std::back_inserter(out), "{}@{}[{}]", count, datatype::time_unit_short_name(unit),
                 timezone::timezone_name(zone));
}

std::string temporal_value_text(int64_t count, datatype::TimeUnit unit, timezone::Timezone zone) {
  std::string out;
  write_temporal_value_text(out, count, unit, zone);
  return out;
}

void write_temporal32_value_text(std::string& out, int32_t count, datatype::TimeUnit unit, timezone::Timezone zone) {
  write_temporal_value_text(out, count, unit, zone);
}

std::string temporal32_value_text(int32_t count, datatype::TimeUnit unit, timezone::Timezone zone) {
  std::string out;
  write_temporal32_value_text(out, count, unit, zone);
  return out;
}

}  // namespace kestrum::scalar
