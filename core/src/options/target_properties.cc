/*
 * Turns the text properties of a plan's target into typed settings on the record options passed in
 * by value. Each known name is looked up, its text trimmed and parsed, and the result stored in
 * the common settings; a missing name leaves its setting as it came. The options are returned only
 * once every value has parsed, so a caller gets an error and never a half-changed set.
 */
#include "kestrum/options/target_properties.h"

#include <string>

#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/string/digits.h"
#include "kestrum/string/trim.h"

namespace kestrum::options {

namespace {

// The first of several equal names wins, and case counts. The pointer leads into `properties`, so
// it must not outlive them; null means the name is absent.
const Text* first_property(const expression::Properties& properties, std::string_view name) {
  for (const auto& [n, v] : properties) {
    if (n.view() == name) return &v;
  }
  return nullptr;
}

// The name becomes the path, as in "$.with.max_row_size".
Error property_error(std::string_view name, std::string_view what, std::string_view value) {
  std::string reason = "expected ";
  reason.append(what).append(", got ");
  write_quoted(reason, value);
  return Error::invalid_record(Text::from_lossy("$.with." + std::string(name)), Text::from_lossy(reason));
}

std::string_view trimmed(std::string_view text) { return string::trim_unicode_white_space(text); }

Result<uint64_t> property_count(std::string_view name, std::string_view what, std::string_view value) {
  // Trimming serves the parse alone: the error quotes the value as it was given, white space
  // included.
  std::optional<uint64_t> n = string::read_decimal_u64(trimmed(value));
  if (!n) return property_error(name, what, value);
  return *n;
}

}  // namespace

Result<RecordOptions> record_options_from_properties(RecordOptions options,
                                                     const expression::Properties& properties) {
  CommonRecordSettings& common = options.common();
  if (const Text* safe = first_property(properties, "safe")) {
    // " true " is taken, "True" is refused.
    std::string_view v = trimmed(safe->view());
    if (v == "true") {
      common.safe = true;
    } else if (v == "false") {
      common.safe = false;
    } else {
      return property_error("safe", "`true` or `false`", safe->view());
    }
  }
  struct Count {
    std::string_view name;
    std::string_view what;
    std::optional<uint64_t> CommonRecordSettings::*field;
  };
  // Rows are tried in this order after `safe`, which decides which of several bad values is
  // reported. The member pointer lets one loop fill every count.
  const Count counts[] = {
      {"batch_row_size", "a row count", &CommonRecordSettings::batch_row_size},
      {"batch_byte_size", "a byte count", &CommonRecordSettings::batch_byte_size},
      {"commit_row_size", "a row count", &CommonRecordSettings::commit_row_size},
      {"max_row_size", "a row count", &CommonRecordSettings::max_row_size},
      {"max_byte_size", "a byte count", &CommonRecordSettings::max_byte_size},
  };
  for (const Count& c : counts) {
    if (const Text* value = first_property(properties, c.name)) {
      KS_ASSIGN_OR_RETURN(uint64_t n, property_count(c.name, c.what, value->view()));
      common.*(c.field) = n;
    }
  }
  return options;
}

}  // namespace kestrum::options
