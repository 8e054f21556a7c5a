#pragma once
// The texts of a partitioned folder tree: the text one value spells as a
// folder level, the check that keeps a column name or text on one level, and
// the pairs a read's filter pins, which let a tree reader pass over the
// leaves whose paths spell other texts.
//
// Thread-safety: pure functions.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/expression/selection.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::iobase {

inline constexpr std::string_view kNullPartitionText = "null";

// Refuses a column name or partition text that cannot be one folder level
// (it holds "/" or NUL): InvalidRecord at "$".
Status check_partition_level(std::string_view column, std::string_view text);

// "null" for a null, text as it stands, any other value as Arrow displays
// it; a text that is no single level is refused.
Result<std::string> partition_value_text(const scalar::Scalar& value);

// The (column, text) pairs the filter's top-level conjunction pins, in
// conjunct order: `column = literal` and `literal = column` for a column of
// one name, and `column is null` as (column, "null"). Never fails: a
// conjunct it cannot read pins nothing.
std::vector<std::pair<std::string, std::string>> filter_partition_pairs(const expression::Filter& filter);

}  // namespace kestrum::iobase
