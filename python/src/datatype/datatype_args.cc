/*
 * Turns Python call arguments into the core's typed values. The unit and edge algorithm parsers
 * return a core Error that their caller has to render, while the PyResult readers fail with the
 * Python exception set. Precision and scale go through small_integer, which reads 128 bits with
 * integer_from_python and narrows afterwards, so an out-of-range number can be shown in full. The
 * string and byte readers take fixed argument positions, which the constructors' signatures have
 * to keep.
 */
#include "kspy/datatype/datatype_args.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>

#include "kestrum/error/quoted.h"
#include "kestrum/string/fold.h"
#include "kestrum/txhash/time.h"
#include "kspy/glue/coercions.h"
#include "kspy/glue/errors.h"

namespace kestrum::py {
namespace {


std::string int128_text(__int128 value) {
  bool negative = value < 0;
  // The sign is dropped in unsigned arithmetic because the lowest value, -2^127, has no positive
  // counterpart in __int128; negating it as signed would be undefined.
  unsigned __int128 magnitude = negative ? -static_cast<unsigned __int128>(value) : static_cast<unsigned __int128>(value);
  std::string digits;
  // Digits come out lowest first, so 120 is collected as 021 and reversed at the end. The body
  // runs once even for zero, which gives 0 and not an empty text.
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) digits.push_back('-');
  return std::string(digits.rbegin(), digits.rend());
}

// Reads an optional sign and decimal digits; false when the text is not of
// that shape, `overflow` set when the value leaves the signed 128-bit range.
bool read_int128(std::string_view text, __int128& out, bool& overflow) {
  overflow = false;
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return false;
  constexpr unsigned __int128 kMax = (static_cast<unsigned __int128>(1) << 127) - 1;
  // The negative side reaches one further: 2^127 is accepted after a minus sign, 2^127 - 1
  // otherwise.
  const unsigned __int128 limit = negative ? kMax + 1 : kMax;
  unsigned __int128 value = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    // After an overflow the scan goes on without adding up, so a stray letter further on still
    // makes the text malformed and not merely too large.
    if (!overflow) {
      unsigned digit = static_cast<unsigned>(c - '0');
      // Tests value * 10 + digit > limit without computing the product, which could wrap. With a
      // limit of 127, value 12 and digit 8, (127 - 8) / 10 is 11, and 12 > 11 reports the
      // overflow.
      if (value > (limit - digit) / 10) overflow = true;
      else value = value * 10 + digit;
    }
  }
  // Taking 1 off before the cast keeps 2^127 within the signed range: -(2^127 - 1) - 1 is the
  // lowest value. After an overflow this is just the prefix read so far, so callers test overflow
  // before using it.
  out = negative ? -static_cast<__int128>(value - 1) - 1 : static_cast<__int128>(value);
  if (negative && value == 0) out = 0;
  return true;
}

std::unexpected<ErrorSet> raise_text(PyObject* type, const std::string& message) {
  return raise_message(type, message);
}

// An integer-like argument narrowed to [lo, hi]; outside it is
// OverflowError "<what> must fit in <range>: N".
PyResult<int64_t> small_integer(Borrowed o, std::string_view name, int64_t lo, int64_t hi, std::string_view range) {
  PyResult<__int128> value = integer_from_python(o, name);
  if (!value) {
    note_processing(name);
    return error_set();
  }
  if (*value < lo || *value > hi) {
    // The exception has to be set before note_processing, which adds the argument's name to it.
    raise_text(PyExc_OverflowError, fmt::format("{} must fit in {}: {}", name, range, int128_text(*value)));
    note_processing(name);
    return error_set();
  }
  return static_cast<int64_t>(*value);
}

}  // namespace

Result<TimeUnit> parse_temporal_unit(std::string_view text) {
  // The one reading of unit words, refusal and position included.
  return txhash::parse_temporal_unit(text);
}

Result<EdgeAlgorithm> parse_edge_algorithm(std::string_view text) {
  static constexpr std::array<EdgeAlgorithm, 5> kAll = {EdgeAlgorithm::Spherical, EdgeAlgorithm::Vincenty,
                                                        EdgeAlgorithm::Thomas, EdgeAlgorithm::Andoyer,
                                                        EdgeAlgorithm::Karney};
  for (EdgeAlgorithm algorithm : kAll)
    if (kestrum::string::equal_ignoring_ascii_case(text, datatype::edge_algorithm_name(algorithm))) return algorithm;
  // The names are spelled by hand here and have to follow kAll.
  std::string reason = "expected one of spherical, vincenty, thomas, andoyer, karney, got ";
  write_quoted(reason, text);
  return std::unexpected(Error::parse("edge algorithm", 0, Text::copy_unchecked(reason)));
}

PyResult<__int128> integer_from_python(Borrowed o, std::string_view name) {
  PyObject* object = o.get();
  // bool is a subclass of int and would pass as 0 or 1 further down, so it is refused first.
  if (PyBool_Check(object)) {
    return raise_text(PyExc_TypeError, fmt::format("{} must be an integer or numeric string, not bool", name));
  }
  if (PyUnicode_Check(object)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    if (data == nullptr) return error_set();
    std::string_view text(data, static_cast<std::size_t>(size));
    __int128 value = 0;
    bool too_large = false;
    std::string_view digits = text;
    constexpr std::string_view kBlanks = " \t\n\r\f\v";
    // For blank text both searches return npos: the first min clamps it to the size, and in the
    // second npos + 1 wraps to 0, so the view ends up empty and read_int128 refuses it.
    digits.remove_prefix(std::min(digits.size(), digits.find_first_not_of(kBlanks)));
    digits.remove_suffix(digits.size() - std::min(digits.size(), digits.find_last_not_of(kBlanks) + 1));
    if (!read_int128(digits, value, too_large)) {
      return raise_text(PyExc_ValueError,
                        fmt::format("{} must be a base-10 integer string, got {}", name, quoted(text)));
    }
    if (too_large) {
      return raise_text(PyExc_OverflowError,
                        fmt::format("{} is outside the supported integer range: {}", name, quoted(text)));
    }
    return value;
  }
  // An int or anything with __index__; beyond the range the interpreter's
  // OverflowError stands as it is.
  PyResult<__int128> value = i128_from_python(o);
  if (value || !PyErr_ExceptionMatches(PyExc_TypeError)) return value;
  PyErr_Clear();
  Ref type_name = Ref::steal(PyType_GetName(Py_TYPE(object)));
  // type_text points into type_name, which therefore has to live until the message is formatted.
  const char* type_text = type_name ? PyUnicode_AsUTF8(type_name.get()) : nullptr;
  if (type_text == nullptr) {
    PyErr_Clear();
    type_text = "unknown";
  }
  return raise_text(PyExc_TypeError, fmt::format("{} must be an integer or numeric string, got {}", name, type_text));
}

PyResult<uint8_t> extract_precision_argument(Borrowed o) {
  KS_PY_ASSIGN(int64_t value, small_integer(o, "precision", 0, 255, "an unsigned byte"));
  return static_cast<uint8_t>(value);
}

PyResult<int8_t> extract_scale_argument(Borrowed o) {
  KS_PY_ASSIGN(int64_t value, small_integer(o, "scale", -128, 127, "a signed byte"));
  return static_cast<int8_t>(value);
}

PyResult<string::StringParameters> string_parameters_argument(const Call& c) {
  KS_PY_ASSIGN(std::optional<std::string_view> layout, c.if_given<std::string_view>(0));
  KS_PY_ASSIGN(std::optional<std::string_view> charset, c.optional<std::string_view>(1));
  KS_PY_ASSIGN(std::optional<uint32_t> bound, c.optional<uint32_t>(2));
  Result<string::StringParameters> leaf =
      string::string_parameters_from_spelling(layout.value_or("string"), charset, bound);
  if (!leaf) return render_error(std::move(leaf.error()));
  return std::move(*leaf);
}

PyResult<bytes::BytesParameters> bytes_parameters_argument(const Call& c) {
  KS_PY_ASSIGN(std::optional<std::string_view> layout, c.if_given<std::string_view>(0));
  KS_PY_ASSIGN(std::optional<uint32_t> bound, c.optional<uint32_t>(1));
  Result<bytes::BytesParameters> named = bytes::bytes_layout_datatype(layout.value_or("binary"));
  if (!named) return render_error(std::move(named.error()));
  Result<bytes::BytesParameters> leaf = bytes::bytes_bound_datatype(named->layout, named->bound, bound);
  if (!leaf) return render_error(std::move(leaf.error()));
  return std::move(*leaf);
}

}  // namespace kestrum::py
