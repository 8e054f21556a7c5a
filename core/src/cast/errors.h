#pragma once
// The error values the cast kernels share.
#include <cstdint>
#include <string_view>

#include "kestrum/error/record_error.h"

namespace kestrum::cast {

// "masked Arrow cast target index exceeds UInt32".
ArrowRecordError error_masked_target_index();
// "masked Arrow cast source index exceeds UInt32".
ArrowRecordError error_masked_source_index();
// "Arrow dictionary key is negative or exceeds usize".
ArrowRecordError error_dictionary_key_range();
// "nested Arrow offset is negative or exceeds usize".
ArrowRecordError error_nested_offset();
// "field {name} row {row}: {value} does not read as {kind}: {error}", the
// name and the value quoted: a text that names no value of the kind.
ArrowRecordError error_text_cast(std::string_view name, uint64_t row, std::string_view value, std::string_view kind,
                                 const Error& error);

}  // namespace kestrum::cast
