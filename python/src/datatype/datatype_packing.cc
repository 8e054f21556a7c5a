// DataType members that answer questions about values of the type without
// building a new one: the temporal unit and zone views the field classes
// read, the declared length of a fixed-size serie, and the packing of UUIDs
// and short ASCII codes into fixed integers and back. A packed integer is
// the value's bytes read big-endian, so it is the same in every process.
#include <fmt/format.h>

#include "kestrum/ascii/ascii.h"
#include "kestrum/datatype/packed.h"
#include "kestrum/messages/expected.h"
#include "kestrum/timezone/timezone.h"
#include "kestrum/uuid/uuid.h"
#include "kspy/datatype/datatype_members.h"
#include "kspy/datatype/datatype_object.h"
#include "kspy/glue/coercions.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/object.h"
#include "kspy/glue/text.h"
#include "kspy/timezone/timezone_object.h"

namespace kestrum::py {
namespace {

using datatype::DataTypeKindTag;

constexpr std::string_view kUuidValueRefusal = "a UUID value must be str or bytes";
constexpr std::string_view kAsciiValueRefusal = "an ASCII dictionary value must be str or bytes";

// Runs `body` on the value under a shared borrow held for the whole call.
template <class F>
PyResult<Ref> with_value(Borrowed self, F&& body) {
  DataTypeObject* o = as_object<DataTypeObject>(self);
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  return body(static_cast<const DataType&>(o->value.value));
}

// The 128-bit integer argument `packed`; a refusal gains the note naming it.
template <class T>
PyResult<T> packed_argument(Call& c, std::size_t i) {
  PyResult<T> value;
  if constexpr (std::is_same_v<T, __int128>) {
    value = i128_from_python(c.arg(i));
  } else {
    value = u128_from_python(c.arg(i));
  }
  if (!value) note_processing(c.name(i));
  return value;
}

PyStatus check_uuid_kind(const DataType& type) {
  if (type.tag() == DataTypeKindTag::Uuid) return {};
  return render_error(
      Error::invalid_data_type("uuid", messages::expected_got_message("the uuid datatype", type.to_string())));
}

PyResult<Ref> int_of(enums::u128 value) { return u128_to_python(value); }

}  // namespace

PyResult<Ref> dt_time_unit(Borrowed self) {
  return with_value(self, [](const DataType& t) -> PyResult<Ref> {
    switch (t.tag()) {
      case DataTypeKindTag::DateTime64:
      case DataTypeKindTag::Time32:
      case DataTypeKindTag::Time64:
      case DataTypeKindTag::Duration32:
      case DataTypeKindTag::Duration64: return py_text(datatype::time_unit_short_name(t.unit()));
      default: return Ref::none();
    }
  });
}

PyResult<Ref> dt_timezone(Borrowed self) {
  return with_value(self, [](const DataType& t) -> PyResult<Ref> {
    if (t.tag() != DataTypeKindTag::DateTime64) return Ref::none();
    return py_text(timezone::timezone_name(timezone::Timezone(t.timezone())));
  });
}

PyResult<Ref> dt_timezone_object(Borrowed self) {
  return with_value(self, [](const DataType& t) -> PyResult<Ref> {
    if (t.tag() != DataTypeKindTag::DateTime64) return Ref::none();
    return new_object<FrozenObject<timezone::Timezone>>(timezone_cell.get_or_panic(), timezone::Timezone(t.timezone()));
  });
}

PyResult<Ref> dt_fixed_size_serie_length(Borrowed self) {
  return with_value(self, [](const DataType& t) -> PyResult<Ref> {
    if (t.tag() != DataTypeKindTag::FixedSizeSerie) return Ref::none();
    return checked(PyLong_FromUnsignedLong(t.width_word()));
  });
}

PyResult<Ref> dt_uuid_packed(Call& c) {
  KS_PY_ASSIGN(std::string bytes, bytes_from_text_or_bytes(c.arg(0), kUuidValueRefusal));
  return with_value(c.self(), [&](const DataType& t) -> PyResult<Ref> {
    KS_PY_TRY(check_uuid_kind(t));
    Result<uuid::UuidBytes> parsed = uuid::parse_uuid(bytes);
    if (!parsed) return render_error(std::move(parsed.error()));
    enums::u128 packed = 0;
    for (uint8_t byte : *parsed) packed = (packed << 8) | byte;
    return int_of(packed);
  });
}

PyResult<Ref> dt_uuid_value(Call& c) {
  KS_PY_ASSIGN(enums::u128 packed, packed_argument<enums::u128>(c, 0));
  return with_value(c.self(), [&](const DataType& t) -> PyResult<Ref> {
    KS_PY_TRY(check_uuid_kind(t));
    uuid::UuidBytes bytes = enums::u128_big_endian(packed);
    char buffer[uuid::kUuidTextLength];
    return py_text(uuid::format_uuid(bytes, buffer));
  });
}

PyResult<Ref> dt_ascii_packed(Call& c) {
  KS_PY_ASSIGN(std::string bytes, bytes_from_text_or_bytes(c.arg(0), kAsciiValueRefusal));
  return with_value(c.self(), [&](const DataType& t) -> PyResult<Ref> {
    Result<uint32_t> width = enums::packed_ascii_width(t);
    if (!width) return render_error(std::move(width.error()));
    Result<std::string_view> text = ascii::check_ascii_text(*width, bytes);
    if (!text) return render_error(std::move(text.error()));
    return int_of(enums::pack_ascii_bytes(*text, *width));
  });
}

PyResult<Ref> dt_ascii_value(Call& c) {
  KS_PY_ASSIGN(__int128 packed, packed_argument<__int128>(c, 0));
  return with_value(c.self(), [&](const DataType& t) -> PyResult<Ref> {
    Result<uint32_t> width = enums::packed_ascii_width(t);
    if (!width) return render_error(std::move(width.error()));
    if (packed < 0) {
      // Never a packed text: name the integer as given, not its two's
      // complement reading.
      std::string digits = "-" + enums::u128_decimal(-static_cast<enums::u128>(packed));
      return render_error(Error::invalid_record(
          Text::from_static("$"),
          messages::expected_got_message(fmt::format("ASCII text of at most {} bytes", *width),
                                         fmt::format("the integer {}, which is wider than the width", digits))));
    }
    Result<std::string> bytes = enums::packed_ascii_bytes(*width, static_cast<enums::u128>(packed));
    if (!bytes) return render_error(std::move(bytes.error()));
    Result<std::string_view> text = ascii::check_ascii_text(*width, *bytes);
    if (!text) return render_error(std::move(text.error()));
    return py_text(*text);
  });
}

}  // namespace kestrum::py
