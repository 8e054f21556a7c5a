/*
 * Turns a Scalar into a tagged tuple of plain Python objects, (tag,) for null and (tag, payload)
 * otherwise, and builds the Scalar back from such a tuple. write picks a payload form by kind and
 * calls itself for the children of maps, records and series. read checks the tuple's outline,
 * resolves the tag to a kind through tag_kinds and sequence_kind_named, then hands the payload to
 * one reader per family of kinds. The two sides share no schema, so a tag or payload changed in
 * one must be changed in the other. A bad state leaves as a Python exception carried in PyResult,
 * and KS_PY_ASSIGN passes it up at the first failure.
 */
#include "kspy/scalar/pickle_state.h"

#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrum/datatype/kinds.h"
#include "kestrum/error/quoted.h"
#include "kestrum/int256/int256.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/leaf/string_value.h"
#include "kestrum/timezone/timezone.h"
#include "kestrum/uuid/uuid.h"
#include "kestrum/valuestream/text_forms.h"
#include "kestrum/variant/variant.h"
#include "kestrum/wire/keywords.h"
#include "kestrum/wkb/wkb.h"
#include "kspy/glue/args.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/object.h"
#include "kspy/scalar/into_python.h"

namespace kestrum::py {
namespace {

using scalar::ScalarKind;
using scalar::TimeUnit;


PyResult<Ref> text_object(std::string_view text) {
  return checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}
PyResult<Ref> bytes_object(std::string_view bytes) {
  return checked(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

// PyTuple_Pack takes its own references to both items, so the two Refs still drop theirs when this
// returns.
PyResult<Ref> tagged(std::string_view tag, Ref payload) {
  KS_PY_ASSIGN(Ref tag_object, text_object(tag));
  return checked(PyTuple_Pack(2, tag_object.get(), payload.get()));
}

std::string_view kind_name(const Scalar& v) { return scalar::scalar_kind_name(v); }
std::string_view id_name(const Scalar& v) { return datatype::datatype_id_name(scalar::scalar_datatype_id(v)); }

// Code kinds are recognised by the range of their datatype id, 112 to 127 with both ends included,
// and not by a list of kinds. write and tag_kinds both ask this function, which keeps them agreed
// on tagging these kinds by datatype id name instead of kind name.
bool is_code_kind(ScalarKind k) {
  const auto id = static_cast<int>(scalar::scalar_kind_datatype_id(k));
  return id >= 112 && id <= 127;
}

// The fixed element of a layout: its width for the fixed and sized layouts.
PyResult<Ref> fixed_element(bool has_width, uint32_t width) {
  // None means the layout has no width, while 0 would still count as a width: fixed_of reads the
  // two differently and the readers refuse a slot that disagrees with the layout.
  if (!has_width) return Ref::incref(Py_None);
  return checked(PyLong_FromUnsignedLong(width));
}

PyResult<Ref> write(const Scalar& v);

// Builds a tuple with one item per child, in order, using write_one for each. If an item fails,
// the half-filled tuple is released by its Ref; the slots not yet set are null, which tuple
// deallocation accepts.
template <class Children, class Write>
PyResult<Ref> tuple_of(const Children& children, Write&& write_one) {
  KS_PY_ASSIGN(Ref out, checked(PyTuple_New(static_cast<Py_ssize_t>(children.size()))));
  Py_ssize_t i = 0;
  for (const auto& child : children) {
    KS_PY_ASSIGN(Ref item, write_one(child));
    // PyTuple_SET_ITEM steals the reference, hence release() and not get(); keeping the Ref's
    // ownership too would drop the item twice.
    PyTuple_SET_ITEM(out.get(), i++, item.release());
  }
  return out;
}

// Tests the kind family by family and returns from the first match. Example: null gives ("null",),
// true gives ("bool", True), and a map gives its tag with a tuple of (key state, value state)
// pairs.
PyResult<Ref> write(const Scalar& v) {
  const ScalarKind k = v.kind();
  if (k == ScalarKind::Null) return checked(Py_BuildValue("(s)", "null"));
  if (k == ScalarKind::Boolean) return checked(Py_BuildValue("(sO)", "bool", v.as_bool() ? Py_True : Py_False));
  if (scalar::is_integer_kind(k)) {
    KS_PY_ASSIGN(Ref number, scalar_into_python(v));
    return tagged(kind_name(v), std::move(number));
  }
  // Floats travel as their bit patterns, not as Python floats, so the sign of zero and infinities
  // need no special form and nothing is rounded. Example: the f32 value 1.0 is written as
  // 0x3F800000, the integer 1065353216.
  if (k == ScalarKind::Float16) return tagged("f16", Ref::steal(PyLong_FromUnsignedLong(v.f16_bits())));
  if (k == ScalarKind::Float32) {
    uint32_t bits = 0;
    const float f = v.as_f32();
    std::memcpy(&bits, &f, sizeof bits);
    return tagged("f32", Ref::steal(PyLong_FromUnsignedLong(bits)));
  }
  if (k == ScalarKind::Float64) {
    uint64_t bits = 0;
    const double d = v.as_f64();
    std::memcpy(&bits, &d, sizeof bits);
    return tagged("f64", Ref::steal(PyLong_FromUnsignedLongLong(bits)));
  }
  if (scalar::is_decimal_kind(k)) {
    // The coefficient is written as decimal text, one form for all widths up to 256 bits, and the
    // scale stays a separate int. Nothing is normalised here: coefficient 150 with scale 2 stays
    // ("150", 2).
    const std::string coefficient = int256::i256_text(v.decimal_coefficient());
    KS_PY_ASSIGN(Ref payload, checked(Py_BuildValue("(s#i)", coefficient.data(),
                                                    static_cast<Py_ssize_t>(coefficient.size()), v.decimal_scale())));
    return tagged(kind_name(v), std::move(payload));
  }
  if (scalar::is_temporal_count_kind(k)) {
    const scalar::TemporalValue t = v.temporal();
    // The zone is written by name for all count kinds, including those that have no zone;
    // read_temporal parses that name back and insists on a naive zone where the rule demands it.
    const std::string_view zone = timezone::timezone_name(timezone::Timezone(t.timezone));
    const std::string_view unit = temporal_unit_short_name(t.unit);
    // The lengths are cast because a variadic call converts nothing by itself: "s#" reads a
    // Py_ssize_t and "L" a long long, so an argument of another size would be misread.
    KS_PY_ASSIGN(Ref payload, checked(Py_BuildValue("(Ls#s#)", static_cast<long long>(t.count), unit.data(),
                                                    static_cast<Py_ssize_t>(unit.size()), zone.data(),
                                                    static_cast<Py_ssize_t>(zone.size()))));
    return tagged(kind_name(v), std::move(payload));
  }
  if (k == ScalarKind::Interval) {
    const scalar::Interval i = v.interval_value();
    const std::string_view unit = temporal_unit_short_name(i.unit);
    KS_PY_ASSIGN(Ref payload, checked(Py_BuildValue("(iiLs#)", i.months, i.days, static_cast<long long>(i.nanoseconds),
                                                    unit.data(), static_cast<Py_ssize_t>(unit.size()))));
    return tagged("interval", std::move(payload));
  }
  if (scalar::is_string_kind(k)) {
    KS_PY_ASSIGN(Ref text, text_object(v.text_payload().view()));
    // The plain layout is written as a bare str and the others as (layout name, width or None,
    // text). read_string tells the two forms apart by the payload's Python type, so both can share
    // the tag "string".
    if (k == ScalarKind::Utf8String) return tagged("string", std::move(text));
    KS_PY_ASSIGN(Ref layout, text_object(id_name(v)));
    KS_PY_ASSIGN(Ref fixed, fixed_element(scalar::string_layout_index(k) >= 4, v.width()));
    KS_PY_ASSIGN(Ref payload, checked(PyTuple_Pack(3, layout.get(), fixed.get(), text.get())));
    return tagged("string", std::move(payload));
  }
  if (scalar::is_byte_kind(k)) {
    KS_PY_ASSIGN(Ref data, bytes_object(v.byte_payload()));
    // Same split as for strings: bare bytes mean the plain layout, and a triple names any other.
    if (k == ScalarKind::Binary) return tagged("bytes", std::move(data));
    KS_PY_ASSIGN(Ref layout, text_object(id_name(v)));
    KS_PY_ASSIGN(Ref fixed, fixed_element(scalar::byte_layout_index(k) >= 4, v.width()));
    KS_PY_ASSIGN(Ref payload, checked(PyTuple_Pack(3, layout.get(), fixed.get(), data.get())));
    return tagged("bytes", std::move(payload));
  }
  if (is_code_kind(k)) {
    std::optional<std::string_view> text = scalar::scalar_text(v);
    // A code scalar without a text is written with an empty payload, and the code reader then
    // decides what that payload means on the way back.
    KS_PY_ASSIGN(Ref payload, text_object(text ? *text : std::string_view()));
    return tagged(id_name(v), std::move(payload));
  }
  switch (k) {
    case ScalarKind::Uuid: {
      char buffer[uuid::kUuidTextLength];
      // The buffer lives only inside this case; text_object copies the characters into a Python
      // str before it goes away.
      KS_PY_ASSIGN(Ref payload, text_object(uuid::format_uuid(v.uuid_bytes(), buffer)));
      return tagged("uuid", std::move(payload));
    }
    case ScalarKind::Version:
    case ScalarKind::Url:
    case ScalarKind::Urn:
    case ScalarKind::Timezone:
    case ScalarKind::MimeType:
    case ScalarKind::MediaType: {
      KS_PY_ASSIGN(Ref payload, text_object(valuestream::value_text_form(v)));
      return tagged(kind_name(v), std::move(payload));
    }
    case ScalarKind::Geometry: return tagged("geospatial", Ref::steal(PyBytes_FromStringAndSize(v.byte_payload().data(), static_cast<Py_ssize_t>(v.byte_payload().size()))));
    case ScalarKind::Geography: return tagged("geography", Ref::steal(PyBytes_FromStringAndSize(v.byte_payload().data(), static_cast<Py_ssize_t>(v.byte_payload().size()))));
    case ScalarKind::Map:
    case ScalarKind::SortedMap: {
      // Keys are written as full states, just like values, so a key keeps its exact kind and two
      // integer keys of different widths stay different.
      KS_PY_ASSIGN(Ref payload, tuple_of(v.mapping_pairs(), [](const std::pair<Scalar, Scalar>& pair) -> PyResult<Ref> {
                     KS_PY_ASSIGN(Ref key, write(pair.first));
                     KS_PY_ASSIGN(Ref value, write(pair.second));
                     return checked(PyTuple_Pack(2, key.get(), value.get()));
                   }));
      return tagged(kind_name(v), std::move(payload));
    }
    case ScalarKind::Struct: {
      // Field names are plain str, not states, because a record name is always Text; only the
      // value side goes back through write.
      KS_PY_ASSIGN(Ref payload, tuple_of(v.record_entries(), [](const std::pair<Text, Scalar>& entry) -> PyResult<Ref> {
                     KS_PY_ASSIGN(Ref name, text_object(entry.first.view()));
                     KS_PY_ASSIGN(Ref value, write(entry.second));
                     return checked(PyTuple_Pack(2, name.get(), value.get()));
                   }));
      return tagged("struct", std::move(payload));
    }
    case ScalarKind::Variant: {
      KS_PY_ASSIGN(Ref metadata, bytes_object(v.variant_metadata()));
      KS_PY_ASSIGN(Ref value, bytes_object(v.variant_value()));
      KS_PY_ASSIGN(Ref payload, checked(PyTuple_Pack(2, metadata.get(), value.get())));
      return tagged("variant", std::move(payload));
    }
    default: break;
  }
  if (scalar::is_serie_kind(k)) {
    // Items carry their own tags, so the sequence state needs no element type. The kind name used
    // as the tag must be one that sequence_kind_named can parse.
    KS_PY_ASSIGN(Ref payload, tuple_of(v.serie_items(), [](const Scalar& item) { return write(item); }));
    return tagged(kind_name(v), std::move(payload));
  }
  // Reached by a kind that none of the tests above claims. A new ScalarKind needs a branch here
  // and a matching reader before it can be pickled.
  return raise_message(PyExc_ValueError, "unsupported Scalar representation in pickle state");
}

// ---- Reading ----------------------------------------------------------------------

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    // Escapes a quote or backslash so that the closing quote in an error message stays
    // unambiguous.
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7F) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u{%x}", c);
      out += buffer;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

// The kind every exact tag names ("string" and "bytes" name their plain layouts).
const std::unordered_map<std::string_view, ScalarKind>& tag_kinds() {
  // Built on first use and kept for the life of the process: the static is a reference to a heap
  // object, so no destructor runs at exit. The keys are views, which means the names they point at
  // must live as long as the table.
  static const auto& table = *[] {
    auto* map = new std::unordered_map<std::string_view, ScalarKind>;
    // Walks the enum by number, so the enumerators must run without gaps from 0 to Unit; a kind
    // placed after Unit would never get a tag.
    for (int tag = 0; tag <= static_cast<int>(ScalarKind::Unit); ++tag) {
      const auto k = static_cast<ScalarKind>(tag);
      // write puts string and byte layouts under the two shared tags added below, so their own
      // kind names are not accepted as tags.
      if (scalar::is_string_kind(k) || scalar::is_byte_kind(k)) continue;
      if (is_code_kind(k)) {
        map->emplace(datatype::datatype_id_name(scalar::scalar_kind_datatype_id(k)), k);
      } else {
        map->emplace(scalar::scalar_kind_name(k), k);
      }
    }
    // Swaps the kind names of these two for the tags write really uses, "bool" and "geospatial".
    // Without the erase both spellings would be read.
    map->erase("boolean");
    map->erase("geometry");
    map->emplace("bool", ScalarKind::Boolean);
    map->emplace("geospatial", ScalarKind::Geometry);
    map->emplace("string", ScalarKind::Utf8String);
    map->emplace("bytes", ScalarKind::Binary);
    return map;
  }();
  return table;
}

// Resolves a sequence tag through the datatype name parser and then by id, so a spelling the
// parser maps to one of these five ids is accepted as well. A parse error is dropped, since read
// reports nothing found as an unknown tag.
std::optional<ScalarKind> sequence_kind_named(std::string_view tag) {
  Result<DataTypeId> id = datatype::parse_datatype_id(tag);
  if (!id) return std::nullopt;
  for (ScalarKind k : {ScalarKind::Serie, ScalarKind::SerieView, ScalarKind::FixedSizeSerie, ScalarKind::LargeSerie,
                       ScalarKind::LargeSerieView}) {
    if (scalar::scalar_kind_datatype_id(k) == *id) return k;
  }
  return std::nullopt;
}

PyResult<Scalar> read(Borrowed state, unsigned depth);

// Carries a core result over to the Python side: the value is moved out, or the core error becomes
// a Python exception.
PyResult<Scalar> core_value(Result<Scalar> value) {
  if (!value) return render_error(std::move(value.error()));
  return std::move(*value);
}

// The error names the record path "$", whatever the depth of the value that failed, so the reason
// text has to say which rule was broken.
std::unexpected<ErrorSet> invalid_record(std::string reason) {
  return render_error(Error::invalid_record(Text::from_static("$"), Text::copy_unchecked(reason)));
}

// The view does not own its characters. It may be used only while the Python str is alive, which
// the state tuple ensures during a read; anything kept longer must be copied, as the readers do
// with Text::copy_unchecked.
PyResult<std::string_view> text_payload(Borrowed payload) { return FromPython<std::string_view>::convert(payload); }

// An integer of `bytes` bytes, signed or not, little-endian into 16 bytes.
PyResult<unsigned __int128> integer_payload(Borrowed payload, int width_bits, bool is_signed) {
  // PyNumber_Index takes an int or an object with __index__ and returns a new reference, so the
  // Ref owns it even when the payload was already an int.
  Ref number = Ref::steal(PyNumber_Index(payload.get()));
  if (!number) return error_set();
  std::array<unsigned char, 16> bytes{};
  // Writes 16 little-endian bytes, sign-extended when signed. A value beyond 128 bits, or a
  // negative one when unsigned, fails here with the interpreter's OverflowError.
  if (_PyLong_AsByteArray(reinterpret_cast<PyLongObject*>(number.get()), bytes.data(), 16, 1, is_signed ? 1 : 0) < 0) {
    return error_set();
  }
  unsigned __int128 raw = 0;
  // Runs from the highest byte down, because the array is little-endian. Example: bytes 0x2C, 0x01
  // and then zeros give 1 * 256 + 44 = 300.
  for (std::size_t i = bytes.size(); i-- > 0;) raw = (raw << 8) | bytes[i];
  // A 128-bit width was already checked by the conversion above, and the shift by width_bits below
  // would not be valid for it. For 8 bits signed the bounds are -128 and 127, for 8 bits unsigned
  // 0 and 255.
  if (width_bits < 128) {
    const __int128 value = static_cast<__int128>(raw);
    const __int128 low = is_signed ? -(static_cast<__int128>(1) << (width_bits - 1)) : 0;
    const __int128 high = is_signed ? (static_cast<__int128>(1) << (width_bits - 1)) - 1
                                    : (static_cast<__int128>(1) << width_bits) - 1;
    // An unsigned raw value of 2^127 or more turns negative in the signed cast, so it falls below
    // low = 0 and is still refused.
    if (value < low || value > high) {
      return raise_message(PyExc_OverflowError, "integer does not fit the state's " + std::to_string(width_bits) +
                                                    "-bit " + (is_signed ? "signed" : "unsigned") + " width");
    }
  }
  return raw;
}

struct IntegerShape {
  int bits;
  bool is_signed;
};
// The default stands for the unsigned 128-bit kind, so callers must first make sure that the kind
// is an integer kind, as read does.
IntegerShape integer_shape(ScalarKind k) {
  switch (k) {
    case ScalarKind::Int8: return {8, true};
    case ScalarKind::Int16: return {16, true};
    case ScalarKind::Int32: return {32, true};
    case ScalarKind::Int64: return {64, true};
    case ScalarKind::UInt8: return {8, false};
    case ScalarKind::UInt16: return {16, false};
    case ScalarKind::UInt32: return {32, false};
    case ScalarKind::UInt64: return {64, false};
    case ScalarKind::Int128: return {128, true};
    default: return {128, false};
  }
}

// Checks the type first so that a payload without __index__ gets the downcast error. A bool
// passes, being an int in Python: True reads as 1.
PyResult<Scalar> read_integer(ScalarKind k, Borrowed payload) {
  if (!PyIndex_Check(payload.get())) return raise_downcast_error(payload, &PyLong_Type);
  const IntegerShape shape = integer_shape(k);
  KS_PY_ASSIGN(unsigned __int128 raw, integer_payload(payload, shape.bits, shape.is_signed));
  // The raw bits are already sign-extended and range-checked, so the narrowing casts below lose
  // nothing. Example: -1 for Int8 arrives as 128 one bits and becomes -1.
  const auto s = static_cast<__int128>(raw);
  switch (k) {
    case ScalarKind::Int8: return Scalar::i8(static_cast<int8_t>(s));
    case ScalarKind::Int16: return Scalar::i16(static_cast<int16_t>(s));
    case ScalarKind::Int32: return Scalar::i32(static_cast<int32_t>(s));
    case ScalarKind::Int64: return Scalar::i64(static_cast<int64_t>(s));
    case ScalarKind::UInt8: return Scalar::u8(static_cast<uint8_t>(raw));
    case ScalarKind::UInt16: return Scalar::u16(static_cast<uint16_t>(raw));
    case ScalarKind::UInt32: return Scalar::u32(static_cast<uint32_t>(raw));
    case ScalarKind::UInt64: return Scalar::u64(static_cast<uint64_t>(raw));
    case ScalarKind::Int128: return Scalar::i128(s);
    default: return Scalar::u128(raw);
  }
}

// Takes the bit pattern as an unsigned integer of the float's width, so a pattern too large for
// the kind is an OverflowError.
PyResult<Scalar> read_float(ScalarKind k, Borrowed payload) {
  if (!PyIndex_Check(payload.get())) return raise_downcast_error(payload, &PyLong_Type);
  const int bits = k == ScalarKind::Float16 ? 16 : (k == ScalarKind::Float32 ? 32 : 64);
  KS_PY_ASSIGN(unsigned __int128 raw, integer_payload(payload, bits, false));
  if (bits == 16) {
    auto b = static_cast<uint16_t>(raw);
    // An exponent of all ones with a non-zero fraction is a NaN. All NaNs become the one quiet
    // pattern, dropping sign and payload: 0xFE01 reads as 0x7E00, while infinity, 0x7C00, has a
    // zero fraction and is kept. The two wider formats below follow the same rule.
    if ((b & 0x7C00) == 0x7C00 && (b & 0x03FF) != 0) b = 0x7E00;
    return Scalar::f16_bits(b);
  }
  if (bits == 32) {
    auto b = static_cast<uint32_t>(raw);
    if ((b & 0x7F800000u) == 0x7F800000u && (b & 0x007FFFFFu) != 0) b = 0x7FC00000u;
    float f = 0;
    // memcpy moves the bits unchanged; a cast would convert the integer's numeric value instead.
    std::memcpy(&f, &b, sizeof f);
    return Scalar::f32(f);
  }
  auto b = static_cast<uint64_t>(raw);
  if ((b & 0x7FF0000000000000ull) == 0x7FF0000000000000ull && (b & 0x000FFFFFFFFFFFFFull) != 0) {
    b = 0x7FF8000000000000ull;
  }
  double d = 0;
  std::memcpy(&d, &b, sizeof d);
  return Scalar::f64(d);
}

// Item `i` of a tuple of exactly `size` items, or nothing.
bool is_tuple_of(Borrowed payload, Py_ssize_t size) {
  // Gives only a yes or no and hands out no item. The type test must come first, since
  // PyTuple_GET_SIZE checks nothing, and callers rely on the answer before using PyTuple_GET_ITEM,
  // which does no bounds check.
  return PyTuple_Check(payload.get()) && PyTuple_GET_SIZE(payload.get()) == size;
}

// Reads (coefficient text, scale). A wrong shape or a scale outside int8_t is a TypeError, a
// coefficient that is malformed or too large an OverflowError.
PyResult<Scalar> read_decimal(ScalarKind k, Borrowed payload) {
  constexpr std::string_view kShape = "Scalar decimal state must be (coefficient, scale)";
  if (!is_tuple_of(payload, 2) || !PyUnicode_Check(PyTuple_GET_ITEM(payload.get(), 0)) ||
      !PyLong_Check(PyTuple_GET_ITEM(payload.get(), 1))) {
    return raise_message(PyExc_TypeError, kShape);
  }
  int overflow = 0;
  // This call reports a too large int through the overflow flag without setting an exception, so
  // the flag must be tested before the scale is trusted to be the real number.
  const long scale = PyLong_AsLongAndOverflow(PyTuple_GET_ITEM(payload.get(), 1), &overflow);
  if (overflow != 0 || scale < -128 || scale > 127) return raise_message(PyExc_TypeError, kShape);
  KS_PY_ASSIGN(std::string_view text, text_payload(PyTuple_GET_ITEM(payload.get(), 0)));
  const auto s = static_cast<int8_t>(scale);
  // 256-bit coefficients do not fit the 128-bit arithmetic below, so they go through the int256
  // parser.
  if (k == ScalarKind::Decimal256) {
    Result<int256::I256> parsed = int256::parse_i256(text);
    if (!parsed) return raise_message(PyExc_OverflowError, parsed.error().message());
    return Scalar::d256(*parsed, s);
  }
  const int bits = k == ScalarKind::Decimal32 ? 32 : (k == ScalarKind::Decimal64 ? 64 : 128);
  const std::string message = "D" + std::to_string(bits) + " coefficient is out of range";
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Catches an empty text and a lone sign, which the digit loop would otherwise read as zero.
  if (digits.empty()) return raise_message(PyExc_OverflowError, message);
  unsigned __int128 magnitude = 0;
  // The negative side reaches one further than the positive: for 32 bits the limit is 2147483648
  // with a minus sign and 2147483647 without.
  const unsigned __int128 limit = (static_cast<unsigned __int128>(1) << (bits - 1)) - (negative ? 0 : 1);
  for (char c : digits) {
    if (c < '0' || c > '9') return raise_message(PyExc_OverflowError, message);
    // Tests before multiplying, so magnitude can never wrap. Example for 32 bits and "2147483648":
    // at the last digit magnitude is 214748364 and (2147483647 - 8) / 10 is 214748363, so it is
    // refused; with a minus sign the quotient is 214748364 and it passes.
    if (magnitude > (limit - static_cast<unsigned>(c - '0')) / 10) return raise_message(PyExc_OverflowError, message);
    magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
  }
  __int128 value = 0;
  // The lowest 128-bit value has a magnitude of 2^127, which __int128 cannot hold as a positive
  // number, so one is taken off before negating and again after. Zero is kept apart because
  // magnitude - 1 would wrap; "-0" therefore reads as 0.
  if (magnitude != 0) value = negative ? -static_cast<__int128>(magnitude - 1) - 1 : static_cast<__int128>(magnitude);
  if (bits == 32) return Scalar::d32(static_cast<int32_t>(value), s);
  if (bits == 64) return Scalar::d64(static_cast<int64_t>(value), s);
  return Scalar::d128(value, s);
}

// One row per temporal kind: the width of its count, the units it accepts and the message for each
// broken rule.
struct TemporalRule {
  ScalarKind kind;
  bool wide;
  std::initializer_list<TimeUnit> units;
  const char* unit_reason;
  const char* zone_reason;  // null: any zone
};

// Returns a pointer into a static table, or null for a kind without a row.
const TemporalRule* temporal_rule(ScalarKind k) {
  static const TemporalRule rules[] = {
      {ScalarKind::Date32, false, {TimeUnit::Day}, "date32 unit must be day", "date32 timezone must be NAIVE"},
      {ScalarKind::Date64, true, {TimeUnit::Millisecond}, "date64 unit must be millisecond",
       "date64 timezone must be NAIVE"},
      {ScalarKind::Time32, false, {TimeUnit::Second, TimeUnit::Millisecond}, "time32 unit must be second or millisecond",
       "time32 timezone must be NAIVE because its datatype has no timezone"},
      {ScalarKind::Time64, true, {TimeUnit::Microsecond, TimeUnit::Nanosecond},
       "time64 unit must be microsecond or nanosecond",
       "time64 timezone must be NAIVE because its datatype has no timezone"},
      {ScalarKind::DateTime64, true,
       {TimeUnit::Second, TimeUnit::Millisecond, TimeUnit::Microsecond, TimeUnit::Nanosecond},
       "datetime64 requires an Arrow time unit", nullptr},
      {ScalarKind::Duration32, false,
       {TimeUnit::Day, TimeUnit::Second, TimeUnit::Millisecond, TimeUnit::Microsecond, TimeUnit::Nanosecond},
       "duration32 requires a fixed temporal unit", "duration32 timezone must be NAIVE"},
      {ScalarKind::Duration64, true,
       {TimeUnit::Day, TimeUnit::Second, TimeUnit::Millisecond, TimeUnit::Microsecond, TimeUnit::Nanosecond},
       "duration64 requires a fixed temporal unit", "duration64 timezone must be NAIVE"},
  };
  for (const TemporalRule& rule : rules) {
    if (rule.kind == k) return &rule;
  }
  return nullptr;
}

PyResult<Scalar> read_temporal(ScalarKind k, Borrowed payload) {
  constexpr std::string_view kShape = "Scalar temporal state must be (count, unit, timezone)";
  // Dereferenced without a test, so temporal_rule must have a row for each kind that
  // is_temporal_count_kind accepts; add the row before adding such a kind.
  const TemporalRule& rule = *temporal_rule(k);
  if (!PyTuple_Check(payload.get())) return raise_downcast_error(payload, &PyTuple_Type);
  if (PyTuple_GET_SIZE(payload.get()) != 3) return raise_message(PyExc_TypeError, kShape);
  // The count is held to the kind's width: the interpreter's TypeError for a
  // non-integer, OverflowError outside the width.
  KS_PY_ASSIGN(const int64_t count,
               rule.wide ? integer_in_range(PyTuple_GET_ITEM(payload.get(), 0), INT64_MIN, INT64_MAX)
                         : integer_in_range(PyTuple_GET_ITEM(payload.get(), 0), INT32_MIN, INT32_MAX));
  KS_PY_ASSIGN(std::string_view unit_text, text_payload(PyTuple_GET_ITEM(payload.get(), 1)));
  KS_PY_ASSIGN(std::string_view zone_text, text_payload(PyTuple_GET_ITEM(payload.get(), 2)));
  Result<TimeUnit> unit = wire::parse_temporal_unit(unit_text);
  if (!unit) return render_error(std::move(unit.error()));
  Result<timezone::Timezone> zone = timezone::parse_timezone(zone_text);
  if (!zone) return render_error(std::move(zone.error()));
  // Unit and zone are parsed before the rule is applied, so a name nobody knows gets the parser's
  // error and a known but unfit one the rule's reason. Example: a Date32 state with the nanosecond
  // unit parses and then fails with "date32 unit must be day".
  if (std::find(rule.units.begin(), rule.units.end(), *unit) == rule.units.end()) {
    return invalid_record(rule.unit_reason);
  }
  if (rule.zone_reason != nullptr && !zone->is_naive()) return invalid_record(rule.zone_reason);
  return Scalar::temporal(k, count, *unit, zone->id());
}

PyResult<Scalar> read_interval(Borrowed payload) {
  constexpr std::string_view kShape = "Scalar interval state must be (months, days, nanoseconds, unit)";
  if (!is_tuple_of(payload, 4) || !PyUnicode_Check(PyTuple_GET_ITEM(payload.get(), 3))) {
    return raise_message(PyExc_TypeError, kShape);
  }
  long long parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    PyObject* item = PyTuple_GET_ITEM(payload.get(), i);
    int overflow = 0;
    parts[i] = PyLong_Check(item) ? PyLong_AsLongLongAndOverflow(item, &overflow) : 0;
    // Months and days must survive a round trip through int32_t, while nanoseconds may use the
    // full 64 bits. Example: 2147483648 months comes back from the cast as -2147483648, differs,
    // and is refused.
    if (!PyLong_Check(item) || overflow != 0 || (i < 2 && parts[i] != static_cast<int32_t>(parts[i]))) {
      return raise_message(PyExc_TypeError, kShape);
    }
  }
  KS_PY_ASSIGN(std::string_view unit_text, text_payload(PyTuple_GET_ITEM(payload.get(), 3)));
  Result<TimeUnit> unit = wire::parse_temporal_unit(unit_text);
  if (!unit) return render_error(std::move(unit.error()));
  const auto months = static_cast<int32_t>(parts[0]);
  const auto days = static_cast<int32_t>(parts[1]);
  const int64_t nanos = parts[2];
  bool fits = false;
  // Each layout stores only some of the components, so the others must be zero or the value would
  // lose data. MonthDayNano keeps all three.
  switch (*unit) {
    case TimeUnit::MonthDayNano: fits = true; break;
    case TimeUnit::DayTime:
      // DayTime counts whole milliseconds in 32 bits: 2000000 nanoseconds is 2 ms and fits,
      // 1500000 leaves a remainder of 500000 and is refused, as is a count of milliseconds beyond
      // int32_t.
      fits = months == 0 && nanos % 1'000'000 == 0 && nanos / 1'000'000 == static_cast<int32_t>(nanos / 1'000'000);
      break;
    case TimeUnit::YearMonth: fits = days == 0 && nanos == 0; break;
    // Any other unit parsed correctly but is no interval layout; fits stays false and the error
    // below is raised.
    default: break;
  }
  if (!fits) return invalid_record("Interval components do not fit the selected layout");
  return Scalar::interval(scalar::Interval{months, days, nanos, *unit});
}

// The layout index of a string or byte layout name.
std::optional<int> layout_named(std::string_view name, bool text) {
  // String layouts are numbered as family * 6 + layout over three families, byte layouts simply 0
  // to 5. Example: 10 means family 1, layout 4. The readers split the returned number the same
  // way, so the two must change together.
  for (int layout = 0; layout < (text ? 18 : 6); ++layout) {
    const ScalarKind k = text ? scalar::string_kind_of(layout / 6, layout % 6) : scalar::byte_kind_of(layout);
    if (datatype::datatype_id_name(scalar::scalar_kind_datatype_id(k)) == name) return layout;
  }
  return std::nullopt;
}

PyResult<std::optional<uint32_t>> fixed_of(Borrowed fixed) {
  // An empty optional inside a successful result means no width was given, which differs from a
  // failed conversion; in_place builds exactly that.
  if (fixed.get() == Py_None) return PyResult<std::optional<uint32_t>>(std::in_place);
  KS_PY_ASSIGN(uint32_t width, FromPython<uint32_t>::convert(fixed));
  return std::optional<uint32_t>(width);
}

PyResult<Scalar> read_string(Borrowed payload) {
  // A bare str is the plain layout and has no bound to check, so it skips the layout lookup and
  // check_string_value.
  if (PyUnicode_Check(payload.get())) {
    KS_PY_ASSIGN(std::string_view text, text_payload(payload));
    return Scalar::string(Text::copy_unchecked(text));
  }
  if (!PyTuple_Check(payload.get())) return raise_downcast_error(payload, &PyTuple_Type);
  if (PyTuple_GET_SIZE(payload.get()) != 3) {
    return raise_message(PyExc_ValueError, "expected a tuple of length 3, got one of length " +
                                               std::to_string(PyTuple_GET_SIZE(payload.get())));
  }
  KS_PY_ASSIGN(std::string_view layout_name, text_payload(PyTuple_GET_ITEM(payload.get(), 0)));
  KS_PY_ASSIGN(std::optional<uint32_t> fixed, fixed_of(PyTuple_GET_ITEM(payload.get(), 1)));
  KS_PY_ASSIGN(std::string_view text, text_payload(PyTuple_GET_ITEM(payload.get(), 2)));
  std::optional<int> layout = layout_named(layout_name, true);
  if (!layout) return raise_message(PyExc_ValueError, "unknown string layout " + quoted(layout_name));
  // Layouts 4 and 5 of each family carry a width. The state must give one exactly then: a missing
  // width and a surplus one are both refused.
  const bool has_width = *layout % 6 >= 4;
  if (has_width != fixed.has_value()) {
    return raise_message(PyExc_ValueError, has_width ? "the string layout " + std::string(layout_name) + " needs a width"
                                                     : "the string layout " + std::string(layout_name) + " has no width");
  }
  // The layout number is cast straight to StringLayout, so that enum must keep the numbering
  // layout_named uses. Layouts without a width pass the placeholder bound here and store width 0
  // below.
  Result<Text> checked_text = string::check_string_value(static_cast<string::StringLayout>(*layout),
                                                         has_width ? *fixed : string::kPlaceholderBound,
                                                         Text::copy_unchecked(text));
  if (!checked_text) return render_error(std::move(checked_text.error()));
  return Scalar::string_of(scalar::string_kind_of(*layout / 6, *layout % 6), std::move(*checked_text),
                           fixed.value_or(0));
}

PyResult<Scalar> read_bytes(Borrowed payload) {
  // Bare bytes, or a subclass of bytes, are the plain layout; the data is taken together with its
  // length, so embedded zero bytes are kept.
  if (PyBytes_CheckExact(payload.get()) || PyBytes_Check(payload.get())) {
    return Scalar::bytes(std::string_view(PyBytes_AS_STRING(payload.get()),
                                          static_cast<std::size_t>(PyBytes_GET_SIZE(payload.get()))));
  }
  constexpr std::string_view kShape = "Scalar byte state must be bytes or (layout, fixed, bytes)";
  if (!is_tuple_of(payload, 3) || !PyUnicode_Check(PyTuple_GET_ITEM(payload.get(), 0))) {
    return raise_message(PyExc_TypeError, kShape);
  }
  PyObject* fixed_object = PyTuple_GET_ITEM(payload.get(), 1);
  if (fixed_object != Py_None && !PyLong_Check(fixed_object)) return raise_message(PyExc_TypeError, kShape);
  KS_PY_ASSIGN(std::optional<uint32_t> fixed, fixed_of(fixed_object));
  KS_PY_ASSIGN(std::string_view layout_name, text_payload(PyTuple_GET_ITEM(payload.get(), 0)));
  PyObject* data = PyTuple_GET_ITEM(payload.get(), 2);
  if (!PyBytes_Check(data)) return raise_message(PyExc_TypeError, "Scalar byte state must be bytes");
  std::optional<int> layout = layout_named(layout_name, false);
  if (!layout) return raise_message(PyExc_ValueError, "unknown byte layout " + quoted(layout_name));
  // Bytes have a single family, so the layout number is compared directly, without the modulo that
  // strings need.
  if ((*layout >= 4) != fixed.has_value()) {
    return raise_message(PyExc_ValueError, *layout >= 4 ? "the byte layout " + std::string(layout_name) + " needs a width"
                                                        : "the byte layout " + std::string(layout_name) + " has no width");
  }
  // The core builder may still refuse the data for its layout; core_value turns that into the
  // exception.
  return core_value(scalar::binary_scalar_of_layout(
      *layout, fixed.value_or(0),
      std::string_view(PyBytes_AS_STRING(data), static_cast<std::size_t>(PyBytes_GET_SIZE(data)))));
}

PyResult<Scalar> read_geo(ScalarKind k, Borrowed payload) {
  if (!PyBytes_Check(payload.get())) return raise_message(PyExc_TypeError, "Scalar byte state must be bytes");
  const std::string_view bytes(PyBytes_AS_STRING(payload.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(payload.get())));
  // Parsed only to reject malformed WKB. The parsed geometry is dropped and the scalar is built
  // from the original bytes, so they are not encoded anew.
  Result<wkb::WkbGeometry> geometry = wkb::read_wkb(bytes);
  if (!geometry) return render_error(std::move(geometry.error()));
  return k == ScalarKind::Geometry ? Scalar::geometry(bytes) : Scalar::geography(bytes);
}

PyResult<std::string> byte_string(Borrowed item) {
  // A str gets the common message at once. Other objects may still pass below: PyBytes_FromObject
  // accepts buffers such as bytearray and also iterables of small ints.
  if (PyUnicode_Check(item.get())) return raise_message(PyExc_TypeError, "Scalar variant state must be two bytes");
  Ref copy = Ref::steal(PyBytes_FromObject(item.get()));
  if (!copy) {
    // Drops the conversion's own exception so that all bad inputs report the same TypeError.
    PyErr_Clear();
    return raise_message(PyExc_TypeError, "Scalar variant state must be two bytes");
  }
  return std::string(PyBytes_AS_STRING(copy.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(copy.get())));
}

PyResult<Scalar> read_variant(Borrowed payload) {
  if (!is_tuple_of(payload, 2)) return raise_message(PyExc_TypeError, "Scalar variant state must be two bytes");
  KS_PY_ASSIGN(std::string metadata, byte_string(PyTuple_GET_ITEM(payload.get(), 0)));
  KS_PY_ASSIGN(std::string value, byte_string(PyTuple_GET_ITEM(payload.get(), 1)));
  // Metadata and value are checked together, since the value bytes are read with the help of the
  // metadata; the scalar then takes the raw bytes, not the checked object.
  Result<variant::Variant> checked_variant = variant::variant_value_payload(metadata, value);
  if (!checked_variant) return render_error(std::move(checked_variant.error()));
  return Scalar::variant(metadata, value);
}

// Reads the items one level deeper and stops at the first that fails. An empty tuple is accepted
// and gives an empty vector.
PyResult<Scalar> read_sequence(ScalarKind k, Borrowed payload, unsigned depth) {
  if (!PyTuple_Check(payload.get())) return raise_message(PyExc_TypeError, "Scalar sequence state must be a tuple");
  std::vector<Scalar> items;
  const Py_ssize_t size = PyTuple_GET_SIZE(payload.get());
  items.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    KS_PY_ASSIGN(Scalar item, read(PyTuple_GET_ITEM(payload.get(), i), depth + 1));
    items.push_back(std::move(item));
  }
  // All sequence kinds are first built as a plain Serie; another kind then wraps the same run
  // block under its own name.
  Scalar run = scalar::serie_scalar_from_values(std::move(items));
  if (k == ScalarKind::Serie) return run;
  return Scalar::serie_of(k, run.run_block());
}

// The (first, second) items of every entry of a tuple payload.
PyResult<std::vector<std::pair<Borrowed, Borrowed>>> entry_pairs(Borrowed payload, std::string_view what) {
  if (!PyTuple_Check(payload.get())) {
    return raise_message(PyExc_TypeError, "Scalar " + std::string(what) + " state must be a tuple");
  }
  // The pairs hold borrowed references into the payload, so they are valid only as long as the
  // payload tuple is. An entry that is not a tuple is a TypeError, a tuple of the wrong length a
  // ValueError.
  std::vector<std::pair<Borrowed, Borrowed>> pairs;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(payload.get()); ++i) {
    PyObject* entry = PyTuple_GET_ITEM(payload.get(), i);
    if (!PyTuple_Check(entry)) {
      return raise_message(PyExc_TypeError, "Scalar " + std::string(what) + " entries must be pairs");
    }
    if (PyTuple_GET_SIZE(entry) != 2) {
      return raise_message(PyExc_ValueError, "Scalar " + std::string(what) + " entries must have length two");
    }
    pairs.emplace_back(PyTuple_GET_ITEM(entry, 0), PyTuple_GET_ITEM(entry, 1));
  }
  return pairs;
}

PyResult<Scalar> read_map(ScalarKind k, Borrowed payload, unsigned depth) {
  KS_PY_ASSIGN(auto entries, entry_pairs(payload, "mapping"));
  std::vector<std::pair<Scalar, Scalar>> pairs;
  for (const auto& [key_state, value_state] : entries) {
    KS_PY_ASSIGN(Scalar key, read(key_state, depth + 1));
    KS_PY_ASSIGN(Scalar value, read(value_state, depth + 1));
    pairs.emplace_back(std::move(key), std::move(value));
  }
  // The plain map is built first for each mapping kind, so whatever the core refuses in the pairs
  // is refused for a SortedMap too; only then is the pairs block wrapped under the kind asked for.
  KS_PY_ASSIGN(Scalar mapping, core_value(scalar::mapping_scalar_from_pairs(std::move(pairs))));
  if (k == ScalarKind::Map) return mapping;
  return Scalar::mapping_of(k, mapping.pairs_block());
}

PyResult<Scalar> read_record(Borrowed payload, unsigned depth) {
  KS_PY_ASSIGN(auto entries, entry_pairs(payload, "record"));
  std::vector<scalar::OwnedNamedValue> fields;
  for (const auto& [name_object, value_state] : entries) {
    KS_PY_ASSIGN(std::string_view name, text_payload(name_object));
    KS_PY_ASSIGN(Scalar value, read(value_state, depth + 1));
    fields.emplace_back(Text::copy_unchecked(name), std::move(value));
  }
  // The field list is handed over whole, so rules about the record as such are applied by the core
  // builder and surface through core_value.
  return core_value(scalar::record_scalar_from_fields(std::move(fields)));
}

// Serves the kinds whose payload is one text. Uuid has its own parser; the others are told apart
// by datatype id, passed as a single byte.
PyResult<Scalar> read_text_form(ScalarKind k, Borrowed payload) {
  KS_PY_ASSIGN(std::string_view text, text_payload(payload));
  if (k == ScalarKind::Uuid) {
    Result<uuid::UuidBytes> parsed = uuid::parse_uuid(text);
    if (!parsed) return render_error(std::move(parsed.error()));
    return Scalar::uuid(*parsed);
  }
  // Codes are read by the one code reader every other door shares.
  return core_value(valuestream::value_from_text_form(static_cast<uint8_t>(scalar::scalar_kind_datatype_id(k)), text));
}

PyResult<Scalar> read(Borrowed state, unsigned depth) {
  // The limit itself is still allowed and only a deeper level is refused. The test comes before
  // anything else is looked at, so hostile nesting ends in a ValueError before recursing further.
  if (depth > kScalarStateDepthLimit) {
    return raise_message(PyExc_ValueError,
                         "Scalar pickle state exceeds " + std::to_string(kScalarStateDepthLimit) + " levels");
  }
  if (!PyTuple_Check(state.get())) return raise_message(PyExc_TypeError, "Scalar pickle state must be a tagged tuple");
  const Py_ssize_t size = PyTuple_GET_SIZE(state.get());
  if (size != 1 && size != 2) {
    return raise_message(PyExc_ValueError, "Scalar pickle state must contain a tag and optional payload");
  }
  KS_PY_ASSIGN(std::string_view tag, text_payload(PyTuple_GET_ITEM(state.get(), 0)));
  std::optional<ScalarKind> kind;
  if (auto found = tag_kinds().find(tag); found != tag_kinds().end()) kind = found->second;
  // A series tag found in the table is looked up again by datatype name, so that path alone
  // decides which sequence kinds are readable. A tag missing from the table gets the same second
  // chance.
  if (!kind || scalar::is_serie_kind(*kind)) kind = sequence_kind_named(tag);
  if (!kind) return raise_message(PyExc_ValueError, "unknown Scalar pickle tag " + quoted(tag));
  // Null is the one kind without a payload, so its size test must come before the general one;
  // ("null", None) is refused.
  if (*kind == ScalarKind::Null) {
    if (size != 1) return raise_message(PyExc_ValueError, "null Scalar state has no payload");
    return Scalar::null();
  }
  if (size != 2) return raise_message(PyExc_ValueError, "Scalar pickle tag " + quoted(tag) + " requires a payload");
  Borrowed payload = PyTuple_GET_ITEM(state.get(), 1);
  const ScalarKind k = *kind;
  if (k == ScalarKind::Boolean) {
    // Only a real bool is accepted: 1 and 0 are ints and get the downcast error.
    if (!PyBool_Check(payload.get())) return raise_downcast_error(payload, &PyBool_Type);
    return Scalar::boolean(payload.get() == Py_True);
  }
  if (scalar::is_integer_kind(k)) return read_integer(k, payload);
  if (scalar::is_float_kind(k)) return read_float(k, payload);
  if (scalar::is_decimal_kind(k)) return read_decimal(k, payload);
  if (scalar::is_temporal_count_kind(k)) return read_temporal(k, payload);
  if (k == ScalarKind::Interval) return read_interval(payload);
  // Only the plain string and byte kinds need a test, because the table maps no tag to the other
  // layouts; the readers find those from the layout name in the payload.
  if (k == ScalarKind::Utf8String) return read_string(payload);
  if (k == ScalarKind::Binary) return read_bytes(payload);
  if (k == ScalarKind::Geometry || k == ScalarKind::Geography) return read_geo(k, payload);
  if (k == ScalarKind::Variant) return read_variant(payload);
  if (scalar::is_serie_kind(k)) return read_sequence(k, payload, depth);
  if (scalar::is_mapping_kind(k)) return read_map(k, payload, depth);
  if (k == ScalarKind::Struct) return read_record(payload, depth);
  // Catches what is left, so a new kind that gets a tag but no branch above will have its payload
  // read as text.
  return read_text_form(k, payload);
}

}  // namespace

std::string_view temporal_unit_short_name(TimeUnit unit) { return datatype::time_unit_short_name(unit); }

PyResult<Ref> scalar_into_pickle_state(const Scalar& value) { return write(value); }
// The caller supplies the starting depth, so a state read from inside another nested structure can
// count its outer levels against the same limit.
PyResult<Scalar> scalar_from_pickle_state(Borrowed state, unsigned depth) { return read(state, depth); }

}  // namespace kestrum::py
