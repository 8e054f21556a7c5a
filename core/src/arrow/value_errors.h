#pragma once
// The value-level record errors of building Arrow arrays.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/record_error.h"

namespace kestrum::arrow_bridge {

// "invalid Arrow record value at $: expected {expected}, got {actual}", the
// actual value a text (in practice a kind name) or a number in decimal.
ArrowRecordError error_invalid_value(std::string_view expected, std::string_view actual);
ArrowRecordError error_invalid_value(std::string_view expected, uint64_t actual);
ArrowRecordError error_invalid_value(std::string_view expected, int64_t actual);
ArrowRecordError error_invalid_value(std::string_view expected, uint32_t actual);
ArrowRecordError error_invalid_value(std::string_view expected, int32_t actual);
ArrowRecordError error_invalid_value(std::string_view expected, unsigned __int128 actual);
ArrowRecordError error_invalid_value(std::string_view expected, __int128 actual);

}  // namespace kestrum::arrow_bridge
