#include "kestrum/arrow/value_errors.h"

#include <limits>
#include <string>

#include "kestrum/json/writer.h"

namespace kestrum::arrow_bridge {

namespace {

ArrowRecordError invalid_at_root(std::string_view expected, std::string actual) {
  return ArrowRecordError::invalid_value(Text::from_static("$"), Text::copy_unchecked(expected),
                                         Text::copy_unchecked(actual));
}

template <class T>
ArrowResult<std::vector<T>> run_ends_as(std::span<const uint64_t> values) {
  std::vector<T> out;
  out.reserve(values.size());
  for (uint64_t v : values) {
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return error_invalid_run_end(v);
    out.push_back(static_cast<T>(v));
  }
  return out;
}

}  // namespace

ArrowRecordError error_unsupported_datatype(const DataType& dtype, std::string_view reason) {
  return ArrowRecordError::unsupported(Word::from_static(datatype::datatype_id_name(dtype.id())),
                                       Text::copy_unchecked(reason));
}

ArrowRecordError error_invalid_value(std::string_view expected, std::string_view actual) {
  return invalid_at_root(expected, std::string(actual));
}
ArrowRecordError error_invalid_value(std::string_view expected, uint64_t actual) {
  return invalid_at_root(expected, std::to_string(actual));
}
ArrowRecordError error_invalid_value(std::string_view expected, int64_t actual) {
  return invalid_at_root(expected, std::to_string(actual));
}
ArrowRecordError error_invalid_value(std::string_view expected, uint32_t actual) {
  return invalid_at_root(expected, std::to_string(actual));
}
ArrowRecordError error_invalid_value(std::string_view expected, int32_t actual) {
  return invalid_at_root(expected, std::to_string(actual));
}
ArrowRecordError error_invalid_value(std::string_view expected, unsigned __int128 actual) {
  std::string text;
  json::write_u128(text, actual);
  return invalid_at_root(expected, std::move(text));
}
ArrowRecordError error_invalid_value(std::string_view expected, __int128 actual) {
  std::string text;
  json::write_i128(text, actual);
  return invalid_at_root(expected, std::move(text));
}
ArrowRecordError error_invalid_run_end(uint64_t actual) {
  return error_invalid_value("a run end within the run-end type", actual);
}
ArrowRecordError error_invalid_fixed_size(int32_t actual) {
  return error_invalid_value("a fixed serie size within usize", actual);
}

ArrowResult<std::vector<int16_t>> run_ends_as_i16(std::span<const uint64_t> values) {
  return run_ends_as<int16_t>(values);
}
ArrowResult<std::vector<int32_t>> run_ends_as_i32(std::span<const uint64_t> values) {
  return run_ends_as<int32_t>(values);
}
ArrowResult<std::vector<int64_t>> run_ends_as_i64(std::span<const uint64_t> values) {
  return run_ends_as<int64_t>(values);
}

ArrowResult<std::vector<uint32_t>> take_indices_as_u32(std::span<const uint64_t> values) {
  std::vector<uint32_t> out;
  out.reserve(values.size());
  for (uint64_t v : values) {
    if (v > std::numeric_limits<uint32_t>::max()) {
      return ArrowRecordError::incompatible_schema(
          Text::from_static("dictionary value index exceeds Arrow UInt32 take capacity"));
    }
    out.push_back(static_cast<uint32_t>(v));
  }
  return out;
}

}  // namespace kestrum::arrow_bridge
