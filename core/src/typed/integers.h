#pragma once
// Native integers written straight into a 16-, 32- or 64-bit integer column
// (dictionary keys, run ends) with the checks rows would get: the range, the
// field's nullability and its data type. An absent value is a null row.
// Every failure is answered before the column changes.
#include <cstdint>
#include <optional>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/serie/serie.h"

namespace kestrum::typed {

Status write_optional_values(serie::Serie& column, uint64_t start, uint64_t end,
                             std::vector<std::optional<int16_t>> values);
Status write_optional_values(serie::Serie& column, uint64_t start, uint64_t end,
                             std::vector<std::optional<int32_t>> values);
Status write_optional_values(serie::Serie& column, uint64_t start, uint64_t end,
                             std::vector<std::optional<int64_t>> values);

}  // namespace kestrum::typed
