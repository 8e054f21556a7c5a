/*
 * Turns the named groups of a regex pattern into a struct data type without reading any rows. Each
 * group's sub-pattern goes to infer_capture_type, which gets the temporal probe as a callback, and
 * the capture type it decides on is mapped to a data type and wrapped in a field. The probe walks
 * the mapping both ways: candidate to data type, a trial parse of the sample, then data type back
 * to capture type. The two mappings therefore have to stay inverse to each other for the temporal
 * kinds.
 */
#include "kestrum/regex/typed_fields.h"

#include <vector>

#include "kestrum/error/try.h"
#include "kestrum/temporal/text.h"
#include "kestrum/timezone/timezone.h"

namespace kestrum::regex {

namespace {

using datatype::DataTypeKindTag;
using datatype::TimeUnit;

// Nanosecond leaves the switch by break and shares the final return, so an enum value outside the
// four named ones would also come out as Nanosecond.
TimeUnit time_unit(CaptureUnit unit) noexcept {
  switch (unit) {
    case CaptureUnit::Second: return TimeUnit::Second;
    case CaptureUnit::Millisecond: return TimeUnit::Millisecond;
    case CaptureUnit::Microsecond: return TimeUnit::Microsecond;
    case CaptureUnit::Nanosecond: break;
  }
  return TimeUnit::Nanosecond;
}

// The reverse of time_unit is partial: a TimeUnit other than these four has no capture form and
// gives nullopt.
std::optional<CaptureUnit> capture_unit(TimeUnit unit) noexcept {
  switch (unit) {
    case TimeUnit::Second: return CaptureUnit::Second;
    case TimeUnit::Millisecond: return CaptureUnit::Millisecond;
    case TimeUnit::Microsecond: return CaptureUnit::Microsecond;
    case TimeUnit::Nanosecond: return CaptureUnit::Nanosecond;
    default: return std::nullopt;
  }
}

// The capture type of a temporal data type the probe can answer with.
std::optional<CaptureType> capture_type_of(const DataType& dt) {
  switch (dt.tag()) {
    // The unit is only a filler here, since capture_datatype does not read it for Date32.
    case DataTypeKindTag::Date32: return CaptureType{CaptureKind::Date32, CaptureUnit::Second, false};
    case DataTypeKindTag::DateTime64: {
      auto unit = capture_unit(dt.unit());
      if (!unit) return std::nullopt;
      // A capture type holds its zone as a single flag, so just the naive and UTC zones can be
      // expressed; a timestamp in another zone falls through to nullopt.
      if (dt.timezone() == timezone::NAIVE.id()) return CaptureType{CaptureKind::Timestamp, *unit, false};
      if (dt.timezone() == timezone::UTC.id()) return CaptureType{CaptureKind::Timestamp, *unit, true};
      return std::nullopt;
    }
    case DataTypeKindTag::Time32:
    case DataTypeKindTag::Time64: {
      auto unit = capture_unit(dt.unit());
      if (!unit) return std::nullopt;
      return CaptureType{dt.tag() == DataTypeKindTag::Time32 ? CaptureKind::Time32 : CaptureKind::Time64, *unit,
                         false};
    }
    default: return std::nullopt;
  }
}

}  // namespace

Result<DataType> capture_datatype(const CaptureType& type) {
  switch (type.kind) {
    case CaptureKind::Utf8: return DataType::of(DataTypeKindTag::Utf8String);
    case CaptureKind::Boolean: return DataType::of(DataTypeKindTag::Boolean);
    case CaptureKind::Timestamp:
      return datatype::datetime64_datatype(time_unit(type.unit),
                                           type.utc ? timezone::UTC.id() : timezone::NAIVE.id());
    case CaptureKind::Date32: return DataType::of(DataTypeKindTag::Date32);
    case CaptureKind::Time32: return datatype::time32_datatype(time_unit(type.unit));
    case CaptureKind::Time64: return datatype::time64_datatype(time_unit(type.unit));
    case CaptureKind::Float64: return DataType::of(DataTypeKindTag::Float64);
    case CaptureKind::Int64: break;
  }
  return DataType::of(DataTypeKindTag::Int64);
}

std::optional<DataType> try_temporal_sample(std::string_view sample, const DataType& datatype) {
  // A value read under a temporal type is restated in that type's unit and
  // zone, so the type inferred from the value is the type it was read under.
  if (!temporal::parse_temporal_text(datatype, sample)) return std::nullopt;
  return datatype;
}

// Nothing is reported as an error here: a candidate with no data type and a sample the reader
// refuses both give nullopt. A UTC Timestamp candidate in Millisecond becomes a datetime64 in that
// unit and zone, and after a successful read it comes back as the same capture type.
std::optional<CaptureType> temporal_text_probe(std::string_view sample, const CaptureType& candidate) {
  auto datatype = capture_datatype(candidate);
  if (!datatype) return std::nullopt;
  auto read = try_temporal_sample(sample, *datatype);
  if (!read) return std::nullopt;
  return capture_type_of(*read);
}

Result<Field> infer_capture_field(const RegexCapture& capture, bool autotype, const Node& digit_class) {
  KS_ASSIGN_OR_RETURN(const CaptureType type, infer_capture_type(capture, autotype, digit_class, temporal_text_probe));
  KS_ASSIGN_OR_RETURN(DataType datatype, capture_datatype(type));
  return field::try_new_field(std::string_view(capture.name), std::move(datatype), true, {});
}

Result<DataType> struct_from_regex(std::string_view pattern, bool autotype) {
  KS_ASSIGN_OR_RETURN(const Pattern parsed, parse_bounded_regex(pattern));
  // Parsed once and lent to each capture by reference, so this tree has to outlive the loop.
  KS_ASSIGN_OR_RETURN(const Pattern digit, parse_bounded_regex("\\d"));
  std::vector<Field> fields;
  for (const RegexCapture& capture : named_captures(parsed.root)) {
    KS_ASSIGN_OR_RETURN(Field field, infer_capture_field(capture, autotype, digit.root));
    fields.push_back(std::move(field));
  }
  // A pattern with no named groups arrives here with an empty list, and the result is whatever
  // struct_datatype gives for no fields.
  return datatype::struct_datatype(std::move(fields));
}

}  // namespace kestrum::regex
