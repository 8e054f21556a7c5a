// The reader of typed value documents.
#include <array>
#include <bit>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "kestrum/wire/keywords.h"
#include "kestrum/bytes/bytes_leaf.h"
#include "kestrum/charset/charset.h"
#include "kestrum/datatype/version.h"
#include "kestrum/error/rep.h"
#include "kestrum/error/try.h"
#include "kestrum/int256/int256.h"
#include "kestrum/json/writer.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/string/fold.h"
#include "kestrum/leaf/string_value.h"
#include "kestrum/temporal/text.h"
#include "kestrum/timezone/timezone.h"
#include "kestrum/uuid/uuid.h"
#include "kestrum/value/canonical/walk.h"
#include "kestrum/variant/variant.h"
#include "kestrum/wire/documents.h"
#include "kestrum/wire/value_document.h"
#include "kestrum/wkb/wkb.h"

namespace kestrum::wire {

using datatype::TimeUnit;
using json::WireKind;
using json::WirePositions;
using json::WireReader;
using scalar::ScalarKind;
using int256::I256;
using int256::int128;
using int256::uint128;

namespace {

// ---- Kinds ---------------------------------------------------------------------

enum Kind : uint8_t {
  // The order is part of the format: over a captured value read_array_kind casts a number straight
  // to a kind, so null is 0, string is 19 and unit is 59. structural_wire_to_scalar also tests the
  // ranges kCountry to kUuid and kTimezone to kUrn. A new kind therefore goes at the end, as kFigi
  // and kUnit do, and is tested there by name.
  kNull, kBool, kI8, kI16, kI32, kI64, kU8, kU16, kU32, kU64, kI128, kU128, kF16, kF32, kF64,
  kD32, kD64, kD128, kD256, kString, kCountry, kCcy, kMic, kCfi, kIsin, kCusip, kSedol, kBloomberg,
  kSide, kState, kTimeInForce, kUuid, kVersion, kTimezone, kMimeType, kMediaType, kUrl, kUrn, kBytes,
  kGeometry, kGeography, kDate32, kDate64, kTime32, kTime64, kDateTime64, kDuration32, kDuration64,
  kInterval, kList, kListView, kFixedSizeList, kLargeList, kLargeListView, kMap, kSortedMap, kStruct,
  kVariant, kFigi, kUnit,
};
// Has to equal the number of enumerators above, since read_array_kind uses it as the bound before
// its cast. The text "0 <= i < 60" in that function's messages is written out by hand and must
// change with it.
constexpr int kKindCount = 60;

// One accepted spelling and the kind it selects; several spellings may share a kind.
struct KindName {
  std::string_view name;
  uint8_t kind;
};
// The 60 kinds have one name each, and nine further rows are aliases of the list kinds, such as
// "serie" for kList, which gives 69. Keep the size exact: with a larger size than rows, the spare
// entries would have an empty name and kind 0, so an empty type name would read as null.
constexpr std::array<KindName, 69> kKindNames = {{
    {"null", kNull}, {"bool", kBool}, {"i8", kI8}, {"i16", kI16}, {"i32", kI32}, {"i64", kI64},
    {"u8", kU8}, {"u16", kU16}, {"u32", kU32}, {"u64", kU64}, {"i128", kI128}, {"u128", kU128},
    {"f16", kF16}, {"f32", kF32}, {"f64", kF64}, {"d32", kD32}, {"d64", kD64}, {"d128", kD128},
    {"d256", kD256}, {"string", kString}, {"country", kCountry}, {"ccy", kCcy}, {"mic", kMic},
    {"cfi", kCfi}, {"isin", kIsin}, {"cusip", kCusip}, {"sedol", kSedol}, {"bloomberg", kBloomberg},
    {"side", kSide}, {"state", kState}, {"timeinforce", kTimeInForce}, {"uuid", kUuid},
    {"version", kVersion}, {"timezone", kTimezone}, {"mimetype", kMimeType}, {"mediatype", kMediaType},
    {"url", kUrl}, {"urn", kUrn}, {"bytes", kBytes}, {"geometry", kGeometry}, {"geography", kGeography},
    {"date32", kDate32}, {"date64", kDate64}, {"time32", kTime32}, {"time64", kTime64},
    {"datetime64", kDateTime64}, {"duration32", kDuration32}, {"duration64", kDuration64},
    {"interval", kInterval}, {"list", kList}, {"serie", kList}, {"list_view", kListView},
    {"list_view_serie", kListView}, {"serie_view", kListView}, {"fixed_size_list", kFixedSizeList},
    {"fixed_size_list_serie", kFixedSizeList}, {"fixed_size_serie", kFixedSizeList},
    {"large_list", kLargeList}, {"large_list_serie", kLargeList}, {"large_serie", kLargeList},
    {"large_list_view", kLargeListView}, {"large_list_view_serie", kLargeListView},
    {"large_serie_view", kLargeListView}, {"map", kMap}, {"sorted_map", kSortedMap}, {"struct", kStruct},
    {"variant", kVariant}, {"figi", kFigi}, {"unit", kUnit},
}};

// Given to the reader as the expected text whenever the outer two-part form is refused, so it
// shows up in error messages.
constexpr std::string_view kEnvelope = "adjacently tagged enum StructuralWire";

// Lists the accepted names in table order, aliases included, for the unknown-variant messages. It
// is built on the first call.
const std::vector<std::string_view>& kind_name_list() {
  static const auto* names = [] {
    // Allocated once and never freed, so the returned reference stays good even while other static
    // objects are being destroyed.
    auto* v = new std::vector<std::string_view>();
    for (const auto& k : kKindNames) v->push_back(k.name);
    return v;
  }();
  return *names;
}

// A linear scan with an exact, case-sensitive match: "i32" is found, "I32" is not. The caller
// turns nothing into an unknown-variant refusal.
std::optional<uint8_t> kind_of_name(std::string_view name) {
  for (const auto& k : kKindNames)
    if (k.name == name) return k.kind;
  return std::nullopt;
}

// ---- Errors ----------------------------------------------------------------------

const JsonError* json_part(const Error& e) {
  const auto* j = error_as<errors::Json>(e);
  return j ? &j->error : nullptr;
}

// An error met below a reader takes the reader's place unless it has one: a
// system error becomes the framework's error with its rendered text.
Error placed(const WireReader& r, Error e) {
  const JsonError* j = json_part(e);
  if (j == nullptr) return r.error(e.message());
  if (j->line != 0) return e;
  return r.error(j->description.to_string());
}

// Builds the refusal for a value that was well formed but broke a rule of its kind, filed under
// the path "$". The reason is copied because the string is a local that dies on return.
Error record_error(std::string reason) {
  return Error::invalid_record(Text::from_static("$"), Text::copy_unchecked(reason));
}

// ---- Small readers -------------------------------------------------------------


// Closes an array whose `taken` elements were read. Over a captured value,
// elements left over are counted and refused by length; over text the
// closing bracket refuses them as trailing characters.
Status close_array(WireReader& r, bool buffered, uint64_t taken) {
  if (buffered) {
    uint64_t extra = 0;
    // Counts what is left so that the message can give the full length. For ["i32",5,6,7] with
    // `taken` at 2, two elements are skipped and the refusal names length 4 against "2 elements in
    // sequence".
    while (true) {
      KS_ASSIGN_OR_RETURN(bool more, r.next_element());
      if (!more) break;
      KS_TRY(r.skip_value());
      ++extra;
    }
    if (extra > 0) {
      std::string expected = taken == 1 ? std::string("1 element in sequence")
                                        : fmt::format("{} elements in sequence", taken);
      return r.error(json::invalid_length_message(taken + extra, expected));
    }
  }
  return r.end_array();
}

// Reads an array of numbers, one byte per element, as in [1,255]. An empty array gives an empty
// string, which is a valid result and not a failure.
Result<std::string> read_byte_array(WireReader& r) {
  KS_TRY(r.begin_array("a sequence"));
  std::string bytes;
  while (true) {
    KS_ASSIGN_OR_RETURN(bool more, r.next_element());
    if (!more) break;
    KS_ASSIGN_OR_RETURN(uint8_t b, r.read_u8());
    // The cast keeps the bit pattern, so 255 is stored as byte 0xFF even where char is signed.
    bytes.push_back(static_cast<char>(b));
  }
  KS_TRY(r.end_array());
  return bytes;
}

// A fixed-length array payload: the next element, or the refusal by length.
Status expect_element(WireReader& r, uint64_t index, std::string_view expected) {
  // Only checks that an element is there; the caller reads it next. `index` is the number of
  // elements already taken, so a decimal payload [5] passes at index 0 and is refused at index 1
  // as having length 1.
  KS_ASSIGN_OR_RETURN(bool more, r.next_element());
  if (!more) return r.error(json::invalid_length_message(index, expected));
  return ok();
}

// ---- The payload as read ----------------------------------------------------------

struct TemporalRaw {
  bool is_text = false;
  Text text;
  int64_t count = 0;
  TimeUnit unit = TimeUnit::Day;
  // A timezone id. The same id 1 is what temporal_to_scalar gives a datetime text that carries no
  // zone.
  uint32_t zone = 1;
};

// Carries a payload from the first stage, read_payload, to the second, structural_wire_to_scalar.
// Either `ready` holds the finished scalar, or the members belonging to `kind` hold raw input
// still to be checked. Because the second stage runs after the envelope is closed, ["ccy","?",1]
// is refused for its extra element before its text is looked at.
struct Pending {
  uint8_t kind = kNull;
  std::optional<Scalar> ready;
  Text text;
  std::string bytes;
  // The second byte array of a variant; `bytes` holds the first.
  std::string bytes2;
  TemporalRaw temporal;
  std::vector<Scalar> rows;
  // Set only when a list was written as an object with a "field"; its presence is what makes the
  // second stage coerce the rows.
  std::optional<Field> field;
  std::vector<std::pair<Scalar, Scalar>> pairs;
  std::vector<std::pair<Text, Scalar>> members;
};

Result<Pending> read_payload(WireReader& r, uint8_t kind, bool buffered);

// A reader over a captured value; refusals carry no position.
WireReader captured(std::string_view text) { return WireReader(text, WirePositions::Off); }

// ---- Decimals -----------------------------------------------------------------------

std::string_view decimal_name(uint8_t kind) {
  switch (kind) {
    case kD32: return "StructuralWire::D32";
    case kD64: return "StructuralWire::D64";
    case kD128: return "StructuralWire::D128";
    default: return "StructuralWire::D256";
  }
}

// Takes a coefficient either as a string, parsed at the full 256 bits, or as a JSON number, which
// must be an integer that fits 64 bits. 18446744073709551615 is read as a number;
// 18446744073709551616 is not and has to be written as a string.
Result<I256> read_d256_coefficient(WireReader& r) {
  constexpr std::string_view kExpected = "a signed 256-bit base-10 integer";
  KS_ASSIGN_OR_RETURN(WireKind k, r.peek_kind());
  if (k == WireKind::String) {
    KS_ASSIGN_OR_RETURN(Text digits, r.read_string());
    auto parsed = int256::parse_i256(digits.view());
    if (!parsed) return r.error(parsed.error().message());
    return *parsed;
  }
  if (k != WireKind::Number) return r.invalid_type(kExpected);
  KS_ASSIGN_OR_RETURN(std::string_view number, r.capture_value());
  // A fraction or an exponent makes the number a float by its spelling, so 1e3 is refused although
  // its value is whole. "-0" is sent the same way by the next test, since an integer would lose
  // the sign.
  const bool integer = number.find_first_of(".eE") == std::string_view::npos;
  if (integer && number != "-0") {
    const char* first = number.data();
    const char* last = number.data() + number.size();
    if (number.front() == '-') {
      int64_t v = 0;
      auto [end, ec] = std::from_chars(first, last, v);
      // `end == last` makes sure the whole number was used. When the value is out of range, `ec`
      // is set and control falls through to the floating-point refusal below.
      if (ec == std::errc() && end == last) return I256::from_i64(v);
    } else {
      uint64_t v = 0;
      auto [end, ec] = std::from_chars(first, last, v);
      if (ec == std::errc() && end == last) return I256::from_u64(v);
    }
  }
  std::string found = "floating point `";
  // strtod needs a terminated string and `number` is a view into a longer text, hence the copy.
  json::write_plain_f64(found, std::strtod(std::string(number).c_str(), nullptr));
  found.push_back('`');
  return r.error(json::invalid_type_message(found, kExpected));
}

// Reads [coefficient, scale]. The coefficient's width follows the kind, and the scalar is built
// only after the scale is read and the array is closed, which is why the switch on the kind comes
// twice.
Result<Scalar> read_decimal(WireReader& r, uint8_t kind, bool buffered) {
  const std::string_view name = decimal_name(kind);
  const std::string with_two = fmt::format("tuple variant {} with 2 elements", name);
  KS_TRY(r.begin_array(fmt::format("tuple variant {}", name)));
  KS_TRY(expect_element(r, 0, with_two));
  Scalar out;
  int128 c128 = 0;
  int64_t c64 = 0;
  I256 c256;
  switch (kind) {
    case kD32: {
      KS_ASSIGN_OR_RETURN(int32_t c, r.read_i32());
      // Held in the 64-bit variable until the scale is known. It came from read_i32, so the
      // narrowing cast at the end loses nothing.
      c64 = c;
      break;
    }
    case kD64: {
      KS_ASSIGN_OR_RETURN(c64, r.read_i64());
      break;
    }
    case kD128: {
      KS_ASSIGN_OR_RETURN(c128, r.read_i128());
      break;
    }
    default: {
      KS_ASSIGN_OR_RETURN(c256, read_d256_coefficient(r));
      break;
    }
  }
  KS_TRY(expect_element(r, 1, with_two));
  KS_ASSIGN_OR_RETURN(int8_t scale, r.read_i8());
  KS_TRY(close_array(r, buffered, 2));
  switch (kind) {
    case kD32: return Scalar::d32(static_cast<int32_t>(c64), scale);
    case kD64: return Scalar::d64(c64, scale);
    case kD128: return Scalar::d128(c128, scale);
    default: return Scalar::d256(c256, scale);
  }
}

// ---- Floats -------------------------------------------------------------------------

Result<Scalar> read_float(WireReader& r, uint8_t kind) {
  const std::string_view width = kind == kF16 ? "f16" : kind == kF32 ? "f32" : "f64";
  const std::string expected = fmt::format("an exact 0x-prefixed {} bit string or floating number", width);
  KS_ASSIGN_OR_RETURN(WireKind k, r.peek_kind());
  if (k == WireKind::String) {
    KS_ASSIGN_OR_RETURN(Text text, r.read_string());
    switch (kind) {
      case kF16: {
        auto bits = read_f16_bits(text.view());
        if (!bits) return placed(r, std::move(bits).error());
        return Scalar::f16_bits(*bits);
      }
      case kF32: {
        auto bits = read_f32_bits(text.view());
        if (!bits) return placed(r, std::move(bits).error());
        // bit_cast takes the 32 bits as they are; an ordinary cast would convert the integer's
        // value to a float instead.
        return Scalar::f32(std::bit_cast<float>(*bits));
      }
      default: {
        auto bits = read_f64_bits(text.view());
        if (!bits) return placed(r, std::move(bits).error());
        return Scalar::f64(std::bit_cast<double>(*bits));
      }
    }
  }
  if (k != WireKind::Number) return r.invalid_type(expected);
  // Numbers of the three widths are read as double first and narrowed afterwards, so 0.1 as f32
  // ends as the float made from the double 0.1.
  KS_ASSIGN_OR_RETURN(double v, r.read_f64(expected));
  if (kind == kF16) return Scalar::f16_bits(f16_from_number(v));
  if (kind == kF32) return Scalar::f32(static_cast<float>(v));
  return Scalar::f64(v);
}

// ---- Interval ------------------------------------------------------------------------

Status check_interval_fit(const scalar::Interval& v) {
  bool fits = false;
  switch (v.unit) {
    case TimeUnit::MonthDayNano: fits = true; break;
    case TimeUnit::DayTime:
      // Days and milliseconds only: no months, and the nanoseconds must be whole milliseconds
      // within 32 bits. 1500000000 is 1500 ms and fits; 1500000001 leaves a remainder;
      // 2147483648000000 is one millisecond past INT32_MAX.
      fits = v.months == 0 && v.nanoseconds % 1000000 == 0 && v.nanoseconds / 1000000 >= INT32_MIN &&
             v.nanoseconds / 1000000 <= INT32_MAX;
      break;
    case TimeUnit::YearMonth: fits = v.days == 0 && v.nanoseconds == 0; break;
    default: break;
  }
  if (!fits) return record_error("Interval components do not fit the selected layout");
  return ok();
}

// Accepts whatever unit name the parser knows, so a plain time unit can get through;
// check_interval_fit is what limits an interval to its layouts.
Result<TimeUnit> read_unit_member(WireReader& r) {
  KS_ASSIGN_OR_RETURN(Text name, r.read_string("a temporal resolution or interval layout string"));
  auto unit = parse_temporal_unit(name.view());
  if (!unit) return r.error(unit.error().message());
  return *unit;
}

// Takes either [months, days, nanoseconds, unit] in that order or an object with those members in
// whatever order. Both forms end in the same fit check.
Result<Scalar> read_interval(WireReader& r, bool buffered) {
  scalar::Interval v;
  KS_ASSIGN_OR_RETURN(WireKind k, r.peek_kind());
  if (k == WireKind::Array) {
    constexpr std::string_view kFour = "struct Wire with 4 elements";
    KS_TRY(r.begin_array("struct Wire"));
    KS_TRY(expect_element(r, 0, kFour));
    KS_ASSIGN_OR_RETURN(v.months, r.read_i32());
    KS_TRY(expect_element(r, 1, kFour));
    KS_ASSIGN_OR_RETURN(v.days, r.read_i32());
    KS_TRY(expect_element(r, 2, kFour));
    KS_ASSIGN_OR_RETURN(v.nanoseconds, r.read_i64());
    KS_TRY(expect_element(r, 3, kFour));
    KS_ASSIGN_OR_RETURN(v.unit, read_unit_member(r));
    KS_TRY(close_array(r, buffered, 4));
  } else {
    KS_TRY(r.begin_object("struct Wire"));
    // The optionals serve twice: a filled one marks a repeated key, and an empty one after the
    // loop marks a missing member.
    std::optional<int32_t> months, days;
    std::optional<int64_t> nanoseconds;
    std::optional<TimeUnit> unit;
    while (true) {
      KS_ASSIGN_OR_RETURN(std::optional<Text> key, r.next_key());
      if (!key) break;
      const std::string_view name = key->view();
      const KeyMatch match = interval_value_key(name);
      // A key that interval_value_key does not map to a position is skipped with its value, so
      // unknown members do no harm to the reading.
      if (match.kind != KeyMatch::Kind::Position) {
        KS_TRY(r.skip_value());
        continue;
      }
      switch (match.position) {
        case 0: {
          if (months) return r.error(json::duplicate_field_message(name));
          KS_ASSIGN_OR_RETURN(months, r.read_i32());
          break;
        }
        case 1: {
          if (days) return r.error(json::duplicate_field_message(name));
          KS_ASSIGN_OR_RETURN(days, r.read_i32());
          break;
        }
        case 2: {
          if (nanoseconds) return r.error(json::duplicate_field_message(name));
          KS_ASSIGN_OR_RETURN(nanoseconds, r.read_i64());
          break;
        }
        default: {
          if (unit) return r.error(json::duplicate_field_message(name));
          KS_ASSIGN_OR_RETURN(unit, read_unit_member(r));
          break;
        }
      }
    }
    KS_TRY(r.end_object());
    if (!months) return r.error(json::missing_field_message("months"));
    if (!days) return r.error(json::missing_field_message("days"));
    if (!nanoseconds) return r.error(json::missing_field_message("nanoseconds"));
    if (!unit) return r.error(json::missing_field_message("unit"));
    v = scalar::Interval{*months, *days, *nanoseconds, *unit};
  }
  // Runs after the whole interval is read, because the rule depends on the unit, which may come
  // last.
  Status fit = check_interval_fit(v);
  if (!fit) return placed(r, std::move(fit).error());
  return Scalar::interval(v);
}

// ---- Declared bytes and strings ---------------------------------------------------------

// The declared members as read; nothing when the form does not read.
struct Declared {
  std::string payload;  // text or bytes
  Text layout;
  // Empty when the charset was null or left out, and for bytes, which have none.
  std::optional<charset::Charset> charset;
  std::optional<uint32_t> fixed;
};

// Two layers: the Result tells whether the reading worked, the optional whether a number was
// given. A null is a success with an empty optional.
Result<std::optional<uint32_t>> read_optional_u32(WireReader& r) {
  KS_ASSIGN_OR_RETURN(bool is_null, r.read_null());
  if (is_null) return std::optional<uint32_t>();
  KS_ASSIGN_OR_RETURN(uint32_t v, r.read_u32());
  return std::optional<uint32_t>(v);
}

Result<std::optional<charset::Charset>> read_optional_charset(WireReader& r) {
  KS_ASSIGN_OR_RETURN(bool is_null, r.read_null());
  if (is_null) return std::optional<charset::Charset>();
  KS_ASSIGN_OR_RETURN(Text name, r.read_string());
  // An unknown charset name fails the reading of the declared form, so the user sees the general
  // untagged refusal. An unknown layout name differs: it is kept as text and gets its own error
  // when it is resolved.
  KS_ASSIGN_OR_RETURN(charset::Charset c, charset::parse_charset(name.view()));
  return std::optional<charset::Charset>(c);
}

// Reads a declared form over a captured value: strings take "text" and a
// charset, bytes take "bytes". Any failure only says the form did not read.
Result<Declared> read_declared(std::string_view value, bool is_string) {
  WireReader r = captured(value);
  const std::string_view payload_key = is_string ? "text" : "bytes";
  auto read_payload_member = [&]() -> Result<std::string> {
    if (is_string) {
      KS_ASSIGN_OR_RETURN(Text t, r.read_string());
      return t.to_string();
    }
    return read_byte_array(r);
  };
  Declared d;
  KS_ASSIGN_OR_RETURN(WireKind k, r.peek_kind());
  if (k == WireKind::Array) {
    KS_TRY(r.begin_array("a declared value"));
    KS_TRY(expect_element(r, 0, "a declared value"));
    KS_ASSIGN_OR_RETURN(d.payload, read_payload_member());
    KS_TRY(expect_element(r, 1, "a declared value"));
    KS_ASSIGN_OR_RETURN(d.layout, r.read_string());
    if (is_string) {
      KS_TRY(expect_element(r, 2, "a declared value"));
      KS_ASSIGN_OR_RETURN(d.charset, read_optional_charset(r));
    }
    KS_TRY(expect_element(r, is_string ? 3 : 2, "a declared value"));
    KS_ASSIGN_OR_RETURN(d.fixed, read_optional_u32(r));
    // `buffered` is fixed to true because this reader runs over captured text whatever the outer
    // document is.
    KS_TRY(close_array(r, true, is_string ? 4 : 3));
  } else {
    KS_TRY(r.begin_object("a declared value"));
    // Separate flags are needed because null is a legal charset or width: an empty optional would
    // not show that the key had been seen, and a repeat would slip by.
    bool has_payload = false, has_layout = false, has_charset = false, has_fixed = false;
    while (true) {
      KS_ASSIGN_OR_RETURN(std::optional<Text> key, r.next_key());
      if (!key) break;
      const std::string_view name = key->view();
      if (name == payload_key) {
        if (has_payload) return r.error(json::duplicate_field_message(name));
        has_payload = true;
        KS_ASSIGN_OR_RETURN(d.payload, read_payload_member());
      } else if (name == "layout") {
        if (has_layout) return r.error(json::duplicate_field_message(name));
        has_layout = true;
        KS_ASSIGN_OR_RETURN(d.layout, r.read_string());
      } else if (name == "charset" && is_string) {
        if (has_charset) return r.error(json::duplicate_field_message(name));
        has_charset = true;
        KS_ASSIGN_OR_RETURN(d.charset, read_optional_charset(r));
      } else if (name == "fixed") {
        if (has_fixed) return r.error(json::duplicate_field_message(name));
        has_fixed = true;
        KS_ASSIGN_OR_RETURN(d.fixed, read_optional_u32(r));
      } else {
        KS_TRY(r.skip_value());
      }
    }
    KS_TRY(r.end_object());
    if (!has_payload) return r.error(json::missing_field_message(payload_key));
    if (!has_layout) return r.error(json::missing_field_message("layout"));
  }
  // Demands that the captured text is used up, so a form that matches only the start does not
  // count as read.
  KS_TRY(r.finish());
  return d;
}

// Turns a declared bytes form into a scalar. `width` stays 0 for layouts other than the fixed and
// sized ones, and "fixed" has no effect on those.
Result<Scalar> resolve_declared_bytes(const Declared& d) {
  KS_ASSIGN_OR_RETURN(bytes::BytesParameters p, bytes::bytes_layout_datatype(d.layout.view()));
  uint32_t width = 0;
  const bool bounded = p.layout == bytes::BytesLayout::FixedBinary || p.layout == bytes::BytesLayout::SizedBinary;
  if (bounded) {
    KS_ASSIGN_OR_RETURN(bytes::BytesParameters bound, bytes::bytes_bound_datatype(p.layout, 1, d.fixed));
    width = bound.bound;
    const std::size_t n = d.payload.size();
    // With a width of 4, three bytes are refused by the fixed layout and accepted by the sized
    // one; five bytes are refused by both.
    if (p.layout == bytes::BytesLayout::FixedBinary && n != width) {
      return record_error(fmt::format("expected exactly {} bytes, got {} bytes", width, n));
    }
    if (p.layout == bytes::BytesLayout::SizedBinary && n > width) {
      return record_error(fmt::format("expected at most {} bytes, got {} bytes", width, n));
    }
  }
  return Scalar::bytes_of(scalar::byte_kind_of(static_cast<int>(p.layout)), d.payload, width);
}

// Settles the string type in steps, layout, then charset, then width, and checks the text against
// the result. Each step starts from the `p` of the one before, so their order matters: a charset
// may change the parameters that the width is applied to.
Result<Scalar> resolve_declared_string(const Declared& d) {
  KS_ASSIGN_OR_RETURN(string::StringParameters p, string::string_layout_datatype(d.layout.view()));
  if (d.charset) {
    KS_ASSIGN_OR_RETURN(p, string::string_charset_datatype(p.layout, 1, *d.charset));
  }
  KS_ASSIGN_OR_RETURN(p, string::string_width_datatype(p.layout, p.bound, d.fixed));
  const bool bounded = string::is_bounded_shape(string::string_shape(p.layout));
  // The text returned by the check is the one stored, not the payload as written.
  KS_ASSIGN_OR_RETURN(Text text, string::check_string_value(p.layout, p.bound, Text::copy_unchecked(d.payload)));
  // The kind is found by adding the layout to 27, so the string kinds of ScalarKind must stay
  // consecutive from that value and in the order of the layouts. An unbounded shape is stored with
  // bound 0.
  return Scalar::string_of(static_cast<ScalarKind>(27 + static_cast<int>(p.layout)), std::move(text),
                           bounded ? p.bound : 0);
}

// The bare form, then the declared form; neither: the untagged refusal.
Result<Scalar> read_representation(WireReader& r, bool is_string) {
  // The value is captured first because two forms may have to be tried on the same text, and each
  // try uses up its reader.
  KS_ASSIGN_OR_RETURN(std::string_view value, r.capture_value());
  {
    WireReader bare = captured(value);
    if (is_string) {
      auto text = bare.read_string();
      // The bare form wins when it reads to the end. A declared array cannot be taken for bare
      // bytes, since its first element is itself an array and not a number.
      if (text && bare.finish()) return Scalar::string(std::move(*text));
    } else {
      auto b = read_byte_array(bare);
      if (b && bare.finish()) return Scalar::bytes(*b);
    }
  }
  auto declared = read_declared(value, is_string);
  // The reason why the declared form failed is dropped, as no form matched. Once a form has
  // matched, a failure in resolving it is reported with its own text.
  if (!declared) return r.error(json::untagged_enum_message("Representation"));
  auto built = is_string ? resolve_declared_string(*declared) : resolve_declared_bytes(*declared);
  if (!built) return placed(r, std::move(built).error());
  return std::move(*built);
}

// ---- Temporals -------------------------------------------------------------------------

bool is_wide(uint8_t kind) { return kind != kDate32 && kind != kTime32 && kind != kDuration32; }

// Reads [count, unit, zone], all three required. The caller does not pass on the reason for a
// failure, so a wrong unit or zone name ends in the general untagged refusal.
Result<TemporalRaw> read_triple(std::string_view value, bool wide) {
  WireReader r = captured(value);
  TemporalRaw t;
  KS_TRY(r.begin_array("a triple"));
  KS_TRY(expect_element(r, 0, "a triple"));
  if (wide) {
    KS_ASSIGN_OR_RETURN(t.count, r.read_i64());
  } else {
    // A narrow count that does not fit 32 bits fails right here, which is why temporal_to_scalar
    // has no range check for the triple form.
    KS_ASSIGN_OR_RETURN(int32_t c, r.read_i32());
    t.count = c;
  }
  KS_TRY(expect_element(r, 1, "a triple"));
  KS_ASSIGN_OR_RETURN(Text unit, r.read_string());
  KS_ASSIGN_OR_RETURN(t.unit, parse_temporal_unit(unit.view()));
  KS_TRY(expect_element(r, 2, "a triple"));
  KS_ASSIGN_OR_RETURN(Text zone, r.read_string());
  KS_ASSIGN_OR_RETURN(timezone::Timezone z, timezone::parse_timezone(zone.view()));
  t.zone = z.id();
  KS_TRY(close_array(r, true, 3));
  KS_TRY(r.finish());
  return t;
}

// Decides between text and triple but parses no text: a string is stored as it is, and a malformed
// date is found only in the second stage.
Result<TemporalRaw> read_temporal(WireReader& r, uint8_t kind) {
  KS_ASSIGN_OR_RETURN(std::string_view value, r.capture_value());
  {
    WireReader text = captured(value);
    auto t = text.read_string();
    if (t) {
      TemporalRaw raw;
      raw.is_text = true;
      raw.text = std::move(*t);
      return raw;
    }
  }
  auto triple = read_triple(value, is_wide(kind));
  if (triple) return std::move(*triple);
  return r.error(json::untagged_enum_message(is_wide(kind) ? "Temporal64" : "Temporal32"));
}

ScalarKind temporal_scalar_kind(uint8_t kind) {
  switch (kind) {
    case kDate32: return ScalarKind::Date32;
    case kDate64: return ScalarKind::Date64;
    case kTime32: return ScalarKind::Time32;
    case kTime64: return ScalarKind::Time64;
    case kDateTime64: return ScalarKind::DateTime64;
    case kDuration32: return ScalarKind::Duration32;
    default: return ScalarKind::Duration64;
  }
}

// Asks the zone id whether it stands for no zone at all.
bool naive(uint32_t zone) { return timezone::Timezone(zone).is_naive(); }
// Relies on the order of TimeUnit: Nanosecond has to be the last unit of fixed length, since a
// unit declared after it is refused.
bool fixed_unit(TimeUnit u) { return u <= TimeUnit::Nanosecond; }

// Applies the rules of each kind to either form. Nothing is converted to another unit: the unit
// read from the text or named in the triple must already suit the kind, and it is stored with the
// count.
Result<Scalar> temporal_to_scalar(uint8_t kind, const TemporalRaw& t) {
  const ScalarKind sk = temporal_scalar_kind(kind);
  const std::string_view name = scalar::scalar_kind_name(sk);
  if (t.is_text) {
    const std::string_view text = t.text.view();
    switch (kind) {
      case kDate32: {
        KS_ASSIGN_OR_RETURN(int32_t days, temporal::parse_date_text(text));
        return Scalar::temporal(sk, days, TimeUnit::Day);
      }
      case kDate64: {
        KS_ASSIGN_OR_RETURN(int32_t days, temporal::parse_date_text(text));
        // The days are widened before the multiplication. Day 2 gives 172800000 ms, and from day
        // 25 on the product, 2160000000, would overflow 32 bits.
        return Scalar::temporal(sk, static_cast<int64_t>(days) * 86400000, TimeUnit::Millisecond);
      }
      case kTime32:
      case kTime64: {
        KS_ASSIGN_OR_RETURN(temporal::CountReading c, temporal::parse_time_text(text));
        if (kind == kTime32) {
          // The count is tested before the unit, so 45000000000 microseconds is refused for its
          // size and not for its unit.
          if (c.count < INT32_MIN || c.count > INT32_MAX) {
            return record_error(fmt::format("time count {} does not fit time32", c.count));
          }
          if (c.unit != TimeUnit::Second && c.unit != TimeUnit::Millisecond) {
            return record_error("time32 unit must be second or millisecond");
          }
        } else if (c.unit != TimeUnit::Microsecond && c.unit != TimeUnit::Nanosecond) {
          return record_error("time64 unit must be microsecond or nanosecond");
        }
        return Scalar::temporal(sk, c.count, c.unit);
      }
      case kDateTime64: {
        // A reading with a zone is tried first. If it fails, for whatever reason, the text is read
        // as a naive datetime, and the error reported is the one from that second reading.
        auto zoned = temporal::parse_timestamp(text);
        int64_t count;
        TimeUnit unit;
        uint32_t zone = 1;
        if (zoned) {
          count = zoned->instant;
          unit = zoned->unit;
          zone = zoned->zone.id();
        } else {
          KS_ASSIGN_OR_RETURN(temporal::Reading reading, temporal::parse_datetime(text, "datetime"));
          // parse_datetime may stop before the end of the text. What follows would be a zone or
          // stray characters, so it is refused at the offset where the reading stopped.
          if (reading.end != text.size()) {
            return Error::parse("datetime", reading.end, Text::from_static("a naive datetime carries no zone"));
          }
          count = reading.count;
          unit = reading.unit;
        }
        if (!datatype::is_resolution(unit)) return record_error("datetime64 requires an Arrow time unit");
        return Scalar::temporal(sk, count, unit, zone);
      }
      default: {
        KS_ASSIGN_OR_RETURN(temporal::CountReading c, temporal::parse_duration(text));
        if (kind == kDuration32 && (c.count < INT32_MIN || c.count > INT32_MAX)) {
          return record_error(fmt::format("duration count {} does not fit duration32", c.count));
        }
        if (!fixed_unit(c.unit)) return record_error(fmt::format("{} requires a fixed temporal unit", name));
        return Scalar::temporal(sk, c.count, c.unit);
      }
    }
  }
  // From here on the value is a triple. Its count was read at the width of its kind, so only unit
  // and zone are left to check.
  switch (kind) {
    case kDate32:
    case kDate64: {
      // The unit must match exactly: a date32 given in milliseconds is refused, not divided down
      // to days.
      const TimeUnit want = kind == kDate32 ? TimeUnit::Day : TimeUnit::Millisecond;
      if (t.unit != want) {
        return record_error(fmt::format("{} unit must be {}", name, kind == kDate32 ? "day" : "millisecond"));
      }
      if (!naive(t.zone)) return record_error(fmt::format("{} timezone must be NAIVE", name));
      break;
    }
    case kTime32:
    case kTime64: {
      const bool ok_unit = kind == kTime32 ? (t.unit == TimeUnit::Second || t.unit == TimeUnit::Millisecond)
                                           : (t.unit == TimeUnit::Microsecond || t.unit == TimeUnit::Nanosecond);
      if (!ok_unit) {
        return record_error(kind == kTime32 ? "time32 unit must be second or millisecond"
                                            : "time64 unit must be microsecond or nanosecond");
      }
      if (!naive(t.zone)) {
        return record_error(fmt::format("{} timezone must be NAIVE because its datatype has no timezone", name));
      }
      break;
    }
    // The one triple that may carry a real zone, so only its unit is checked and the zone is
    // passed on.
    case kDateTime64:
      if (!datatype::is_resolution(t.unit)) return record_error("datetime64 requires an Arrow time unit");
      break;
    default:
      // The zone is checked before the unit, and its refusal is the bare
      // sentence.
      if (!naive(t.zone)) return json::json_error(fmt::format("{} timezone must be NAIVE", name));
      if (!fixed_unit(t.unit)) return record_error(fmt::format("{} requires a fixed temporal unit", name));
      break;
  }
  return Scalar::temporal(sk, t.count, t.unit, t.zone);
}

// ---- URIs ----------------------------------------------------------------------------------

// Splits a URI into its parts; the scheme is kept lower-cased.
Result<scalar::UriParts> split_uri(std::string_view text, Word target) {
  std::size_t colon = text.find(':');
  auto scheme_char = [](char c, bool first) {
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return first ? alpha : alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  };
  // Covers a text with no colon and one that begins with a colon; both are reported at offset 0.
  if (colon == std::string_view::npos || colon == 0) {
    return Error::parse(target, 0, Text::from_static("expected a scheme followed by ':'"));
  }
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    // Points at the first bad character: "ab_c:x" is refused at offset 2, and "1a:x" at offset 0
    // because a scheme must begin with a letter.
    if (!scheme_char(text[i], i == 0)) return Error::parse(target, i, Text::from_static("invalid scheme character"));
    char c = text[i];
    scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  scalar::UriParts parts;
  parts.scheme = Text::copy_unchecked(scheme);
  std::string_view rest = text.substr(colon + 1);
  // The fragment is cut off before the query is looked for, so a '?' after the '#' stays in the
  // fragment. In "a:b#c?d" the fragment is "c?d" and there is no query.
  const std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    parts.fragment = Text::copy_unchecked(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  const std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    parts.query = Text::copy_unchecked(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    parts.has_authority = true;
    parts.authority = Text::copy_unchecked(rest.substr(0, slash));
    // Without a slash the authority runs to the end and the path is empty. With one, the slash
    // stays at the front of the path.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  parts.path = Text::copy_unchecked(rest);
  return parts;
}

// ---- Second stage --------------------------------------------------------------------------

Result<Scalar> text_kind_scalar(uint8_t kind, const Text& text) {
  using Tag = datatype::DataTypeKindTag;
  auto through = [&](Tag tag) { return value::canonicalize_for_datatype(DataType::of(tag), Scalar::string(text)); };
  switch (kind) {
    case kCountry: return through(Tag::Country);
    case kCcy: return through(Tag::Ccy);
    case kMic: return through(Tag::MicCode);
    case kCfi: return through(Tag::CfiCode);
    case kIsin: return through(Tag::IsinCode);
    case kCusip: return through(Tag::CusipCode);
    case kSedol: return through(Tag::SedolCode);
    case kBloomberg: return through(Tag::BloombergCode);
    case kSide: return through(Tag::Side);
    case kState: return through(Tag::State);
    case kTimeInForce: return through(Tag::TimeInForce);
    case kFigi: return through(Tag::FIGICode);
    case kUnit: return through(Tag::Unit);
    case kMimeType: return through(Tag::MimeType);
    case kMediaType: return through(Tag::MediaType);
    case kUuid: {
      KS_ASSIGN_OR_RETURN(uuid::UuidBytes b, uuid::parse_uuid(text.view()));
      return Scalar::uuid(b);
    }
    case kTimezone: {
      KS_ASSIGN_OR_RETURN(timezone::Timezone z, timezone::parse_timezone(text.view()));
      return Scalar::timezone(z.id());
    }
    case kUrl: {
      KS_ASSIGN_OR_RETURN(scalar::UriParts p, split_uri(text.view(), "url"));
      return Scalar::url(std::move(p));
    }
    // The callers pass only text kinds, and kUrn is the one left over.
    default: {
      KS_ASSIGN_OR_RETURN(scalar::UriParts p, split_uri(text.view(), "urn"));
      // split_uri has already lower-cased the scheme, so "URN:a:b" passes this test.
      if (p.scheme.view() != "urn") return Error::parse("urn", 0, Text::from_static("expected the scheme urn"));
      return Scalar::urn(std::move(p));
    }
  }
}

ScalarKind serie_kind(uint8_t kind) {
  switch (kind) {
    case kList: return ScalarKind::Serie;
    case kListView: return ScalarKind::SerieView;
    case kFixedSizeList: return ScalarKind::FixedSizeSerie;
    case kLargeList: return ScalarKind::LargeSerie;
    default: return ScalarKind::LargeSerieView;
  }
}

// Finishes a payload once its envelope has been read in full. Errors leave here without a
// position; read_structural_wire adds one through placed.
Result<Scalar> structural_wire_to_scalar(Pending p) {
  if (p.ready) return std::move(*p.ready);
  const uint8_t kind = p.kind;
  // Two ranges instead of one, because kVersion lies between kUuid and kTimezone. A version is
  // parsed in the first stage and leaves through `ready`.
  if (kind >= kCountry && kind <= kUuid) return text_kind_scalar(kind, p.text);
  if (kind >= kTimezone && kind <= kUrn) return text_kind_scalar(kind, p.text);
  if (kind == kFigi || kind == kUnit) return text_kind_scalar(kind, p.text);
  switch (kind) {
    case kGeometry:
    case kGeography: {
      // Parsed only to refuse malformed input. The result is dropped and the scalar keeps the
      // bytes as given; the variant below is handled likewise.
      auto g = wkb::read_wkb(p.bytes);
      if (!g) return std::move(g).error();
      return kind == kGeometry ? Scalar::geometry(p.bytes) : Scalar::geography(p.bytes);
    }
    case kVariant: {
      auto v = variant::variant_value_payload(p.bytes, p.bytes2);
      if (!v) return std::move(v).error();
      return Scalar::variant(p.bytes, p.bytes2);
    }
    case kDate32:
    case kDate64:
    case kTime32:
    case kTime64:
    case kDateTime64:
    case kDuration32:
    case kDuration64: return temporal_to_scalar(kind, p.temporal);
    case kList:
    case kListView:
    case kFixedSizeList:
    case kLargeList:
    case kLargeListView: {
      std::vector<Scalar> rows = std::move(p.rows);
      // Coercion waits until now because "rows" may come before "field" in the document. The first
      // row that cannot be coerced refuses the whole list.
      if (p.field) {
        for (Scalar& row : rows) {
          KS_ASSIGN_OR_RETURN(row, value::coerce_to_field(*p.field, std::move(row)));
        }
      }
      // A plain list has its own builder; the other list kinds wrap the rows in a Run and differ
      // only in their tag.
      if (kind == kList) return scalar::serie_scalar_from_values(std::move(rows));
      if (rows.empty()) return Scalar::serie_of(serie_kind(kind), scalar::empty_run());
      return Scalar::serie_of(serie_kind(kind), Arc<scalar::Run>::make(std::move(rows)));
    }
    case kMap:
    case kSortedMap: {
      // Both map kinds are built by the same function, so a set of pairs it refuses is refused for
      // either. The sorted map then takes the finished block of pairs under its own tag.
      KS_ASSIGN_OR_RETURN(Scalar m, scalar::mapping_scalar_from_pairs(std::move(p.pairs)));
      if (kind == kMap) return m;
      return Scalar::mapping_of(ScalarKind::SortedMap, m.pairs_block());
    }
    case kStruct: return scalar::record_scalar_from_fields(std::move(p.members));
    default: break;
  }
  // Reached when a kind neither filled `ready` in read_payload nor has a case above. Adding a kind
  // means doing one of the two.
  panic("every kind of a typed value document has a second stage");
}

// ---- Payloads ---------------------------------------------------------------------------------

Status read_column(WireReader& r, Pending& p, bool buffered) {
  KS_ASSIGN_OR_RETURN(WireKind k, r.peek_kind());
  if (k == WireKind::Array) {
    KS_ASSIGN_OR_RETURN(p.rows, read_scalar_list(r, buffered));
    return ok();
  }
  if (k != WireKind::Object) return r.invalid_type("a serie's rows, or its field beside its rows");
  KS_TRY(r.begin_object("a serie's rows, or its field beside its rows"));
  // `p.field` can show by itself that it was read, but an empty list of rows looks the same as
  // none, so "rows" needs this flag.
  bool has_rows = false;
  while (true) {
    KS_ASSIGN_OR_RETURN(std::optional<Text> key, r.next_key());
    if (!key) break;
    if (key->view() == "field") {
      if (p.field) return r.error(json::duplicate_field_message("field"));
      KS_ASSIGN_OR_RETURN(p.field, read_field_document(r, buffered));
    } else if (key->view() == "rows") {
      if (has_rows) return r.error(json::duplicate_field_message("rows"));
      has_rows = true;
      KS_ASSIGN_OR_RETURN(p.rows, read_scalar_list(r, buffered));
    } else {
      KS_TRY(r.skip_value());
    }
  }
  KS_TRY(r.end_object());
  // Unlike the bare array, the object form needs both members; rows without a field are not taken
  // here.
  if (!p.field) return r.error(json::missing_field_message("field"));
  if (!has_rows) return r.error(json::missing_field_message("rows"));
  return ok();
}

// A map is an array of [key, value] pairs, each side a full typed document, so keys need not be
// strings. Pairs are kept in document order, repeated keys included, and go to
// mapping_scalar_from_pairs in the second stage.
Status read_mapping(WireReader& r, Pending& p, bool buffered) {
  constexpr std::string_view kPair = "a tuple of size 2";
  KS_TRY(r.begin_array("a sequence"));
  while (true) {
    KS_ASSIGN_OR_RETURN(bool more, r.next_element());
    if (!more) break;
    KS_TRY(r.begin_array(kPair));
    KS_TRY(expect_element(r, 0, kPair));
    KS_ASSIGN_OR_RETURN(Scalar key, read_structural_wire(r, buffered));
    KS_TRY(expect_element(r, 1, kPair));
    KS_ASSIGN_OR_RETURN(Scalar value, read_structural_wire(r, buffered));
    KS_TRY(close_array(r, buffered, 2));
    p.pairs.emplace_back(std::move(key), std::move(value));
  }
  // The loop ran until no element was left, so plain end_array is enough; close_array is for
  // arrays of a fixed length.
  return r.end_array();
}

// Collects members in document order. A repeated name is not caught here: both entries go on to
// record_scalar_from_fields in the second stage.
Status read_record(WireReader& r, Pending& p, bool buffered) {
  KS_TRY(r.begin_object("a record object with unique field names"));
  while (true) {
    KS_ASSIGN_OR_RETURN(std::optional<Text> key, r.next_key());
    if (!key) break;
    KS_ASSIGN_OR_RETURN(Scalar value, read_structural_wire(r, buffered));
    p.members.emplace_back(std::move(*key), std::move(value));
  }
  return r.end_object();
}

// First stage: reads the shape that the kind calls for. Kinds that are complete once read fill
// `ready`; the others store raw parts for structural_wire_to_scalar. `buffered` tells that `r`
// runs over captured text, which changes how surplus elements are reported and lets nested array
// forms name their kind by index.
Result<Pending> read_payload(WireReader& r, uint8_t kind, bool buffered) {
  Pending p;
  p.kind = kind;
  switch (kind) {
    // The payload must be a literal null. Leaving the value out altogether is allowed only in the
    // object form, which read_structural_wire handles itself.
    case kNull: {
      KS_ASSIGN_OR_RETURN(bool is_null, r.read_null());
      if (!is_null) return r.invalid_type("unit variant StructuralWire::Null");
      p.ready = Scalar::null();
      return p;
    }
    case kBool: {
      KS_ASSIGN_OR_RETURN(bool v, r.read_bool());
      p.ready = Scalar::boolean(v);
      return p;
    }
    // Integers are read at their own width, so range is settled by the reader and no second stage
    // is needed.
    case kI8: { KS_ASSIGN_OR_RETURN(int8_t v, r.read_i8()); p.ready = Scalar::i8(v); return p; }
    case kI16: { KS_ASSIGN_OR_RETURN(int16_t v, r.read_i16()); p.ready = Scalar::i16(v); return p; }
    case kI32: { KS_ASSIGN_OR_RETURN(int32_t v, r.read_i32()); p.ready = Scalar::i32(v); return p; }
    case kI64: { KS_ASSIGN_OR_RETURN(int64_t v, r.read_i64()); p.ready = Scalar::i64(v); return p; }
    case kU8: { KS_ASSIGN_OR_RETURN(uint8_t v, r.read_u8()); p.ready = Scalar::u8(v); return p; }
    case kU16: { KS_ASSIGN_OR_RETURN(uint16_t v, r.read_u16()); p.ready = Scalar::u16(v); return p; }
    case kU32: { KS_ASSIGN_OR_RETURN(uint32_t v, r.read_u32()); p.ready = Scalar::u32(v); return p; }
    case kU64: { KS_ASSIGN_OR_RETURN(uint64_t v, r.read_u64()); p.ready = Scalar::u64(v); return p; }
    case kI128: { KS_ASSIGN_OR_RETURN(int128 v, r.read_i128()); p.ready = Scalar::i128(v); return p; }
    case kU128: { KS_ASSIGN_OR_RETURN(uint128 v, r.read_u128()); p.ready = Scalar::u128(v); return p; }
    case kF16:
    case kF32:
    case kF64: {
      KS_ASSIGN_OR_RETURN(p.ready, read_float(r, kind));
      return p;
    }
    case kD32:
    case kD64:
    case kD128:
    case kD256: {
      KS_ASSIGN_OR_RETURN(p.ready, read_decimal(r, kind, buffered));
      return p;
    }
    case kString:
    case kBytes: {
      KS_ASSIGN_OR_RETURN(p.ready, read_representation(r, kind == kString));
      return p;
    }
    case kVersion: {
      // Parsed at once and not kept as text, so a bad version is refused where it stands, before
      // the envelope is closed.
      KS_ASSIGN_OR_RETURN(Text text, r.read_string("a borrowed string"));
      auto parsed = datatype::parse_version(text.view());
      if (!parsed) return placed(r, std::move(parsed).error());
      p.ready = Scalar::version(scalar::Version{parsed->version.major, parsed->version.minor, parsed->version.patch});
      return p;
    }
    case kGeometry:
    case kGeography: {
      KS_ASSIGN_OR_RETURN(p.bytes, read_byte_array(r));
      return p;
    }
    case kVariant: {
      constexpr std::string_view kTwo = "tuple variant StructuralWire::Variant with 2 elements";
      KS_TRY(r.begin_array("tuple variant StructuralWire::Variant"));
      KS_TRY(expect_element(r, 0, kTwo));
      KS_ASSIGN_OR_RETURN(p.bytes, read_byte_array(r));
      KS_TRY(expect_element(r, 1, kTwo));
      KS_ASSIGN_OR_RETURN(p.bytes2, read_byte_array(r));
      KS_TRY(close_array(r, buffered, 2));
      return p;
    }
    case kDate32:
    case kDate64:
    case kTime32:
    case kTime64:
    case kDateTime64:
    case kDuration32:
    case kDuration64: {
      KS_ASSIGN_OR_RETURN(p.temporal, read_temporal(r, kind));
      return p;
    }
    case kInterval: {
      KS_ASSIGN_OR_RETURN(p.ready, read_interval(r, buffered));
      return p;
    }
    case kList:
    case kListView:
    case kFixedSizeList:
    case kLargeList:
    case kLargeListView: KS_TRY(read_column(r, p, buffered)); return p;
    case kMap:
    case kSortedMap: KS_TRY(read_mapping(r, p, buffered)); return p;
    case kStruct: KS_TRY(read_record(r, p, buffered)); return p;
    // The kinds left are those written as one string; their text is checked in the second stage. A
    // new kind without a case of its own would land here and be read as a string.
    default: {
      KS_ASSIGN_OR_RETURN(p.text, r.read_string());
      return p;
    }
  }
}

// The payload of a "value" captured before its "type".
Result<Pending> read_captured_payload(const WireReader& outer, std::string_view value, uint8_t kind) {
  WireReader sub = outer.nested(value);
  auto p = read_payload(sub, kind, true);
  if (!p) return placed(outer, std::move(p).error());
  return p;
}

Result<uint8_t> read_kind_name(WireReader& r) {
  KS_ASSIGN_OR_RETURN(Text name, r.read_string("variant identifier"));
  auto kind = kind_of_name(name.view());
  if (!kind) return r.error(json::unknown_variant_message(name.view(), kind_name_list()));
  return *kind;
}

// The kind of the array form: its name, or over a captured value also its
// index.
Result<uint8_t> read_array_kind(WireReader& r, bool buffered) {
  KS_ASSIGN_OR_RETURN(WireKind k, r.peek_kind());
  if (buffered && k == WireKind::Number) {
    KS_ASSIGN_OR_RETURN(uint64_t index, r.read_unsigned("variant index 0 <= i < 60", UINT64_MAX));
    // The index is an enumerator's value: 4 selects i32, and 60 is refused. The test has to come
    // before the cast, which would turn 256 into 0, the kind null.
    if (index >= kKindCount) {
      return r.error(json::invalid_value_message(fmt::format("integer `{}`", index), "variant index 0 <= i < 60"));
    }
    return static_cast<uint8_t>(index);
  }
  return read_kind_name(r);
}

// The kind of the object form: its name, or an object whose one key is the
// name and whose value is null.
Result<uint8_t> read_object_kind(WireReader& r) {
  KS_ASSIGN_OR_RETURN(WireKind k, r.peek_kind());
  if (k == WireKind::String) return read_kind_name(r);
  if (k != WireKind::Object) return r.error("expected value");
  KS_TRY(r.begin_object("variant identifier"));
  KS_ASSIGN_OR_RETURN(std::optional<Text> name, r.next_key());
  if (!name) return r.error(json::invalid_value_message("map", "map with a single key"));
  auto kind = kind_of_name(name->view());
  if (!kind) return r.error(json::unknown_variant_message(name->view(), kind_name_list()));
  KS_ASSIGN_OR_RETURN(bool is_null, r.read_null());
  if (!is_null) return r.invalid_type("unit variant");
  // Asks for another key only to make sure that there is none.
  KS_ASSIGN_OR_RETURN(std::optional<Text> more, r.next_key());
  if (more) return r.error(json::invalid_value_message("map", "map with a single key"));
  KS_TRY(r.end_object());
  return *kind;
}

}  // namespace

// Reads one typed value, written as ["i32",5] or as {"type":"i32","value":5}. Lists, maps and
// records come back to this function for their parts. The payload is read first and turned into a
// scalar after the envelope ends.
Result<Scalar> read_structural_wire(WireReader& r, bool buffered) {
  KS_ASSIGN_OR_RETURN(WireKind k, r.peek_kind());
  Pending pending;
  if (k == WireKind::Array) {
    KS_TRY(r.begin_array(kEnvelope));
    KS_TRY(expect_element(r, 0, kEnvelope));
    KS_ASSIGN_OR_RETURN(uint8_t kind, read_array_kind(r, buffered));
    KS_TRY(expect_element(r, 1, kEnvelope));
    KS_ASSIGN_OR_RETURN(pending, read_payload(r, kind, buffered));
    KS_TRY(close_array(r, buffered, 2));
  } else if (k == WireKind::Object) {
    KS_TRY(r.begin_object(kEnvelope));
    std::optional<uint8_t> kind;
    bool has_value = false;
    std::optional<std::string_view> early;  // a "value" met before "type"
    // The members may come in either order. With "type" first the value is read in place; with
    // "value" first its text is captured, and it is read as soon as the type is known. Unknown
    // keys are skipped.
    while (true) {
      KS_ASSIGN_OR_RETURN(std::optional<Text> key, r.next_key());
      if (!key) break;
      if (key->view() == "type") {
        if (kind) return r.error(json::duplicate_field_message("type"));
        KS_ASSIGN_OR_RETURN(kind, read_object_kind(r));
        if (early) {
          KS_ASSIGN_OR_RETURN(pending, read_captured_payload(r, *early, *kind));
          early.reset();
        }
      } else if (key->view() == "value") {
        if (has_value) return r.error(json::duplicate_field_message("value"));
        has_value = true;
        if (kind) {
          KS_ASSIGN_OR_RETURN(pending, read_payload(r, *kind, buffered));
        } else {
          KS_ASSIGN_OR_RETURN(early, r.capture_value());
        }
      } else {
        KS_TRY(r.skip_value());
      }
    }
    // Without a type a captured value is never interpreted, so the missing type is what gets
    // reported.
    if (!kind) return r.error(json::missing_field_message("type"));
    if (!has_value) {
      // null is the one kind that needs no value, so {"type":"null"} is complete.
      if (*kind != kNull) return r.error(json::missing_field_message("value"));
      pending.kind = kNull;
      pending.ready = Scalar::null();
    }
    KS_TRY(r.end_object());
  } else {
    return r.invalid_type(kEnvelope);
  }
  // A refusal from the second stage gets the reader's place after the whole envelope, not the
  // place of the payload.
  auto value = structural_wire_to_scalar(std::move(pending));
  if (!value) return placed(r, std::move(value).error());
  return std::move(*value);
}

// Reads an array of typed documents in order; an empty array gives an empty vector. The first
// element that fails ends the reading, and the rows read before it are dropped.
Result<std::vector<Scalar>> read_scalar_list(WireReader& r, bool buffered) {
  KS_TRY(r.begin_array("a sequence"));
  std::vector<Scalar> out;
  while (true) {
    KS_ASSIGN_OR_RETURN(bool more, r.next_element());
    if (!more) break;
    KS_ASSIGN_OR_RETURN(Scalar v, read_structural_wire(r, buffered));
    out.push_back(std::move(v));
  }
  KS_TRY(r.end_array());
  return out;
}

}  // namespace kestrum::wire
