#include "kspy/scalar/into_python.h"

#include <array>
#include <limits>
#include <string>
#include <string_view>

#include "kestrum/int256/int256.h"
#include "kestrum/scalar/views.h"
#include "kestrum/uuid/uuid.h"
#include "kestrum/value/canonical/coerce.h"
#include "kestrum/valuestream/text_forms.h"
#include "kspy/datatype/version_object.h"
#include "kspy/glue/errors.h"

namespace kestrum::py {
namespace {

using scalar::ScalarKind;
using scalar::TimeUnit;

constexpr int64_t kEpochOrdinal = 719163;
constexpr int64_t kMicrosPerDay = 86'400'000'000;
constexpr __int128 kNanosPerDay = static_cast<__int128>(kMicrosPerDay) * 1000;

PyResult<Ref> text_object(std::string_view text) {
  return checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

PyResult<Ref> bytes_object(std::string_view bytes) {
  return checked(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

PyResult<Ref> module_attribute(const char* module, const char* name) {
  KS_PY_ASSIGN(Ref imported, checked(PyImport_ImportModule(module)));
  return checked(PyObject_GetAttrString(imported.get(), name));
}

PyResult<Ref> int128_object(unsigned __int128 raw, bool is_signed) {
  std::array<unsigned char, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(raw >> (8 * i));
  return checked(_PyLong_FromByteArray(bytes.data(), bytes.size(), 1, is_signed ? 1 : 0));
}

PyResult<Ref> decimal_object(const Scalar& value) {
  std::string text = int256::i256_text(value.decimal_coefficient());
  text += 'E';
  text += std::to_string(-static_cast<int>(value.decimal_scale()));
  KS_PY_ASSIGN(Ref decimal, module_attribute("decimal", "Decimal"));
  return checked(PyObject_CallFunction(decimal.get(), "s#", text.data(), static_cast<Py_ssize_t>(text.size())));
}

std::string kind_message(const char* before, const Scalar& value, const char* after) {
  std::string message(before);
  message += scalar::scalar_kind_name(value);
  message += after;
  return message;
}

// The whole days of a date's count.
PyResult<int64_t> date_days(const Scalar& value) {
  const scalar::TemporalValue t = value.temporal();
  if (t.unit == TimeUnit::Day) return t.count;
  if (std::optional<scalar::TemporalView> view = scalar::temporal_scalar_view(value)) {
    if (view->nanoseconds % kNanosPerDay == 0) return static_cast<int64_t>(view->nanoseconds / kNanosPerDay);
  }
  return raise_message(PyExc_ValueError, kind_message("a ", value, " does not name an exact whole-day date"));
}

// The count restated in microseconds.
PyResult<int64_t> temporal_micros(const Scalar& value) {
  if (!scalar::is_temporal_count_kind(value.kind())) {
    return raise_message(PyExc_ValueError,
                         kind_message("a ", value, " has no microsecond count, which is all datetime holds"));
  }
  const scalar::TemporalValue t = value.temporal();
  if (t.unit == TimeUnit::Microsecond) return t.count;
  if (std::optional<scalar::TemporalView> view = scalar::temporal_scalar_view(value)) {
    const __int128 nanos = view->nanoseconds;
    constexpr __int128 kMin = std::numeric_limits<int64_t>::min();
    constexpr __int128 kMax = std::numeric_limits<int64_t>::max();
    if (nanos % 1000 == 0 && nanos / 1000 >= kMin && nanos / 1000 <= kMax) return static_cast<int64_t>(nanos / 1000);
    if (t.unit != TimeUnit::Day) {
      __int128 floor = nanos / 1000;
      if (nanos % 1000 != 0 && nanos < 0) --floor;
      if (floor >= kMin && floor <= kMax) return static_cast<int64_t>(floor);
      return raise_message(PyExc_OverflowError, "timestamp exceeds the microseconds datetime holds");
    }
  }
  return raise_message(PyExc_ValueError, kind_message("a ", value, " has no fixed nanosecond width to restate"));
}

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

struct ClockParts {
  int64_t hour, minute, second, microsecond;
};
ClockParts clock_parts(int64_t micros_of_day) {
  return {micros_of_day / 3'600'000'000, (micros_of_day % 3'600'000'000) / 60'000'000,
          (micros_of_day % 60'000'000) / 1'000'000, micros_of_day % 1'000'000};
}

PyResult<Ref> call_with_tzinfo(Borrowed callable, Ref args, Borrowed tzinfo) {
  KS_PY_ASSIGN(Ref kwargs, checked(PyDict_New()));
  if (PyDict_SetItemString(kwargs.get(), "tzinfo", tzinfo.get()) < 0) return error_set();
  return checked(PyObject_Call(callable.get(), args.get(), kwargs.get()));
}

PyResult<Ref> time_object(const Scalar& value) {
  KS_PY_ASSIGN(int64_t micros, temporal_micros(value));
  if (micros < 0 || micros >= kMicrosPerDay) {
    return raise_message(PyExc_ValueError, "a time of day must be within one day of midnight, got " +
                                               std::to_string(micros) + " microseconds");
  }
  const ClockParts p = clock_parts(micros);
  KS_PY_ASSIGN(Ref time_type, module_attribute("datetime", "time"));
  KS_PY_ASSIGN(Ref args, checked(Py_BuildValue("(LLLL)", static_cast<long long>(p.hour),
                                               static_cast<long long>(p.minute), static_cast<long long>(p.second),
                                               static_cast<long long>(p.microsecond))));
  const timezone::Timezone zone(value.temporal().timezone);
  if (zone.is_naive()) return checked(PyObject_Call(time_type.get(), args.get(), nullptr));
  KS_PY_ASSIGN(Ref tzinfo, timezone_into_tzinfo(zone, 0));
  return call_with_tzinfo(time_type.borrow(), std::move(args), tzinfo.borrow());
}

PyResult<Ref> datetime_object(const Scalar& value) {
  KS_PY_ASSIGN(int64_t micros, temporal_micros(value));
  const int64_t days = floor_div(micros, kMicrosPerDay);
  const int64_t rest = micros - days * kMicrosPerDay;
  KS_PY_ASSIGN(Ref date_type, module_attribute("datetime", "date"));
  KS_PY_ASSIGN(Ref date, checked(PyObject_CallMethod(date_type.get(), "fromordinal", "L",
                                                     static_cast<long long>(days + kEpochOrdinal))));
  long long ymd[3] = {0, 0, 0};
  const char* names[3] = {"year", "month", "day"};
  for (int i = 0; i < 3; ++i) {
    KS_PY_ASSIGN(Ref part, checked(PyObject_GetAttrString(date.get(), names[i])));
    ymd[i] = PyLong_AsLongLong(part.get());
    if (ymd[i] == -1 && PyErr_Occurred()) return error_set();
  }
  const ClockParts p = clock_parts(rest);
  KS_PY_ASSIGN(Ref datetime_type, module_attribute("datetime", "datetime"));
  KS_PY_ASSIGN(Ref args, checked(Py_BuildValue("(LLLLLLL)", ymd[0], ymd[1], ymd[2], static_cast<long long>(p.hour),
                                               static_cast<long long>(p.minute), static_cast<long long>(p.second),
                                               static_cast<long long>(p.microsecond))));
  const timezone::Timezone zone(value.temporal().timezone);
  if (zone.is_naive()) return checked(PyObject_Call(datetime_type.get(), args.get(), nullptr));
  KS_PY_ASSIGN(Ref utc, module_attribute("datetime", "timezone"));
  KS_PY_ASSIGN(Ref utc_zone, checked(PyObject_GetAttrString(utc.get(), "utc")));
  KS_PY_ASSIGN(Ref at_utc, call_with_tzinfo(datetime_type.borrow(), std::move(args), utc_zone.borrow()));
  KS_PY_ASSIGN(Ref tzinfo, timezone_into_tzinfo(zone, floor_div(micros, 1'000'000)));
  return checked(PyObject_CallMethod(at_utc.get(), "astimezone", "O", tzinfo.get()));
}

PyResult<Ref> date_object(const Scalar& value) {
  KS_PY_ASSIGN(int64_t days, date_days(value));
  KS_PY_ASSIGN(Ref date_type, module_attribute("datetime", "date"));
  return checked(PyObject_CallMethod(date_type.get(), "fromordinal", "L", static_cast<long long>(days + kEpochOrdinal)));
}

PyResult<Ref> duration_object(const Scalar& value) {
  KS_PY_ASSIGN(int64_t micros, temporal_micros(value));
  KS_PY_ASSIGN(Ref timedelta, module_attribute("datetime", "timedelta"));
  KS_PY_ASSIGN(Ref args, checked(PyTuple_New(0)));
  KS_PY_ASSIGN(Ref kwargs, checked(Py_BuildValue("{s:L}", "microseconds", static_cast<long long>(micros))));
  return checked(PyObject_Call(timedelta.get(), args.get(), kwargs.get()));
}

PyResult<Ref> interval_object(const Scalar& value) {
  const scalar::Interval i = value.interval_value();
  switch (i.unit) {
    case TimeUnit::YearMonth: return checked(PyLong_FromLong(i.months));
    case TimeUnit::DayTime: return checked(Py_BuildValue("[iL]", i.days, static_cast<long long>(i.nanoseconds / 1'000'000)));
    case TimeUnit::MonthDayNano:
      return checked(Py_BuildValue("[iiL]", i.months, i.days, static_cast<long long>(i.nanoseconds)));
    default: return raise_message(PyExc_ValueError, "invalid interval layout");
  }
}

PyResult<Ref> convert(const Scalar& value, bool as_key);

PyResult<Ref> sequence_object(const Scalar& value, bool as_key) {
  std::span<const Scalar> items = value.serie_items();
  KS_PY_ASSIGN(Ref out, checked(as_key ? PyTuple_New(static_cast<Py_ssize_t>(items.size()))
                                       : PyList_New(static_cast<Py_ssize_t>(items.size()))));
  for (std::size_t i = 0; i < items.size(); ++i) {
    KS_PY_ASSIGN(Ref item, convert(items[i], as_key));
    if (as_key) {
      PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), item.release());
    } else {
      PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), item.release());
    }
  }
  return out;
}

PyResult<Ref> key_pair(Ref first, Ref second) {
  KS_PY_ASSIGN(Ref pair, checked(PyTuple_New(2)));
  PyTuple_SET_ITEM(pair.get(), 0, first.release());
  PyTuple_SET_ITEM(pair.get(), 1, second.release());
  return pair;
}

PyResult<Ref> mapping_object(const Scalar& value, bool as_key) {
  std::span<const std::pair<Scalar, Scalar>> pairs = value.mapping_pairs();
  if (as_key) {
    KS_PY_ASSIGN(Ref out, checked(PyTuple_New(static_cast<Py_ssize_t>(pairs.size()))));
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      KS_PY_ASSIGN(Ref key, convert(pairs[i].first, true));
      KS_PY_ASSIGN(Ref item, convert(pairs[i].second, true));
      KS_PY_ASSIGN(Ref pair, key_pair(std::move(key), std::move(item)));
      PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), pair.release());
    }
    return out;
  }
  KS_PY_ASSIGN(Ref out, checked(PyDict_New()));
  for (const auto& [k, v] : pairs) {
    KS_PY_ASSIGN(Ref key, convert(k, true));
    const int present = PyDict_Contains(out.get(), key.get());
    if (present < 0) return error_set();
    if (present == 1) {
      return raise_message(PyExc_ValueError, "distinct encoded mapping keys collide under Python equality");
    }
    KS_PY_ASSIGN(Ref item, convert(v, false));
    if (PyDict_SetItem(out.get(), key.get(), item.get()) < 0) return error_set();
  }
  return out;
}

PyResult<Ref> record_object(const Scalar& value, bool as_key) {
  std::span<const std::pair<Text, Scalar>> entries = value.record_entries();
  if (as_key) {
    KS_PY_ASSIGN(Ref out, checked(PyTuple_New(static_cast<Py_ssize_t>(entries.size()))));
    for (std::size_t i = 0; i < entries.size(); ++i) {
      KS_PY_ASSIGN(Ref name, text_object(entries[i].first.view()));
      KS_PY_ASSIGN(Ref item, convert(entries[i].second, true));
      KS_PY_ASSIGN(Ref pair, key_pair(std::move(name), std::move(item)));
      PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), pair.release());
    }
    return out;
  }
  KS_PY_ASSIGN(Ref out, checked(PyDict_New()));
  for (const auto& [name, v] : entries) {
    KS_PY_ASSIGN(Ref key, text_object(name.view()));
    KS_PY_ASSIGN(Ref item, convert(v, false));
    if (PyDict_SetItem(out.get(), key.get(), item.get()) < 0) return error_set();
  }
  return out;
}

PyResult<Ref> convert(const Scalar& value, bool as_key) {
  const ScalarKind kind = value.kind();
  switch (kind) {
    case ScalarKind::Null: return Ref::incref(Py_None);
    case ScalarKind::Boolean: return Ref::incref(value.as_bool() ? Py_True : Py_False);
    case ScalarKind::Int8:
    case ScalarKind::Int16:
    case ScalarKind::Int32:
    case ScalarKind::Int64: return checked(PyLong_FromLongLong(static_cast<long long>(value.as_i128())));
    case ScalarKind::UInt8:
    case ScalarKind::UInt16:
    case ScalarKind::UInt32:
    case ScalarKind::UInt64: return checked(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value.as_u128())));
    case ScalarKind::Int128: return int128_object(static_cast<unsigned __int128>(value.as_i128()), true);
    case ScalarKind::UInt128: return int128_object(value.as_u128(), false);
    case ScalarKind::Float16:
    case ScalarKind::Float32:
    case ScalarKind::Float64: return checked(PyFloat_FromDouble(value.float_value()));
    case ScalarKind::Decimal32:
    case ScalarKind::Decimal64:
    case ScalarKind::Decimal128:
    case ScalarKind::Decimal256: return decimal_object(value);
    case ScalarKind::Date32:
    case ScalarKind::Date64: return date_object(value);
    case ScalarKind::Time32:
    case ScalarKind::Time64: return time_object(value);
    case ScalarKind::DateTime64: return datetime_object(value);
    case ScalarKind::Duration32:
    case ScalarKind::Duration64: return duration_object(value);
    case ScalarKind::Interval: return interval_object(value);
    case ScalarKind::Uuid: {
      char buffer[uuid::kUuidTextLength];
      return text_object(uuid::format_uuid(value.uuid_bytes(), buffer));
    }
    case ScalarKind::Version: return version_object_from_value(value.version_value());
    case ScalarKind::Url:
    case ScalarKind::Urn:
    case ScalarKind::Timezone:
    case ScalarKind::MimeType:
    case ScalarKind::MediaType: return text_object(valuestream::value_text_form(value));
    case ScalarKind::Geometry:
    case ScalarKind::Geography: return bytes_object(value.byte_payload());
    case ScalarKind::Serie:
    case ScalarKind::SerieView:
    case ScalarKind::FixedSizeSerie:
    case ScalarKind::LargeSerie:
    case ScalarKind::LargeSerieView: return sequence_object(value, as_key);
    case ScalarKind::Map:
    case ScalarKind::SortedMap: return mapping_object(value, as_key);
    case ScalarKind::Struct: return record_object(value, as_key);
    case ScalarKind::Variant: {
      Result<Scalar> decoded = value::decode_variant_exact(value.variant_metadata(), value.variant_value());
      if (!decoded) return render_error(std::move(decoded.error()));
      return convert(*decoded, as_key);
    }
    default: break;
  }
  const int tag = static_cast<int>(kind);
  if (tag >= static_cast<int>(ScalarKind::Binary) && tag <= static_cast<int>(ScalarKind::SizedBinary)) {
    return bytes_object(value.byte_payload());
  }
  if (std::optional<std::string_view> text = scalar::scalar_text(value)) return text_object(*text);
  return raise_message(PyExc_ValueError, "unsupported Scalar representation");
}

// A zone name as a double-quoted string with backslash escapes.
std::string quoted(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

PyResult<Ref> fixed_tzinfo(int64_t offset_seconds, std::string_view name) {
  KS_PY_ASSIGN(Ref timedelta, module_attribute("datetime", "timedelta"));
  KS_PY_ASSIGN(Ref offset, checked(PyObject_CallFunction(timedelta.get(), "iL", 0, static_cast<long long>(offset_seconds))));
  KS_PY_ASSIGN(Ref timezone_type, module_attribute("datetime", "timezone"));
  return checked(PyObject_CallFunction(timezone_type.get(), "Os#", offset.get(), name.data(),
                                       static_cast<Py_ssize_t>(name.size())));
}

}  // namespace

PyResult<Ref> scalar_into_python(const Scalar& value) { return convert(value, false); }
PyResult<Ref> scalar_into_python_key(const Scalar& value) { return convert(value, true); }

PyResult<Ref> timezone_into_tzinfo(timezone::Timezone zone, int64_t instant) {
  if (zone.is_utc()) {
    KS_PY_ASSIGN(Ref timezone_type, module_attribute("datetime", "timezone"));
    return checked(PyObject_GetAttrString(timezone_type.get(), "utc"));
  }
  const std::string_view name = timezone::timezone_name(zone);
  if (std::optional<int32_t> minutes = zone.fixed_offset_minutes()) return fixed_tzinfo(int64_t{*minutes} * 60, name);
  KS_PY_ASSIGN(Ref zoneinfo, module_attribute("zoneinfo", "ZoneInfo"));
  Ref found = Ref::steal(PyObject_CallFunction(zoneinfo.get(), "s#", name.data(), static_cast<Py_ssize_t>(name.size())));
  if (found) return found;
  PyErr_Clear();
  if (timezone::has_rules(zone)) {
    Result<int32_t> offset = timezone::offset_at(zone, instant);
    if (!offset) return render_error(std::move(offset.error()));
    return fixed_tzinfo(*offset, name);
  }
  return raise_message(PyExc_ValueError,
                       "no offset rules for time zone " + quoted(name) + " in this build or in Python's database");
}

}  // namespace kestrum::py
