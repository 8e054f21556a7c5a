#pragma once
// The expected-and-got sentence, the wording of most refusals of the system:
// "expected {what}, got {got}". Each member takes {what} and {got} in that
// order, writes each as plain text (no quoting, escaping, width or fill) and
// returns the sentence as a Text (inline up to 23 bytes, shared otherwise).
// The members differ only in the kinds of argument they take; callers with a
// formatting expression evaluate it (fmt::format) and pass the result. Which
// error variant and path carry the sentence is the caller's choice.
//
// Building a message cannot fail.
#include <string>
#include <string_view>

#include "kestrum/error/error.h"
#include "kestrum/string/text.h"

namespace kestrum::messages {

// Formatted {what}, formatted {got}.
Text expected_got_message(std::string_view what, std::string_view got);
// Text {what}, text {got}.
Text expected_got_message_text(std::string_view what, std::string_view got);
// Text {what}, {got} as a preview: at most 64 bytes, cut at a character
// boundary and followed by "…" when longer.
Text expected_got_message_text_preview(std::string_view what, std::string_view got);

// The refusal of read limits together with merge keys; `got` is the limits
// and keys as the caller words them.
Text limits_with_merge_by_message(std::string got);
// The refusal to publish an empty partitioned folder; `columns` are the
// partition column names separated by ", ".
Text empty_partitioned_folder_message(std::string_view columns);

// InvalidRecord at "$." followed by the field's name (unchanged, not quoted)
// with the given reason.
Error field_value_error(std::string_view field_name, std::string_view reason);
Error field_value_error_owned(std::string_view field_name, Text reason);

}  // namespace kestrum::messages
