#pragma once
// The struct data type of a pattern's named capture groups, built without
// reading data: one nullable field per named group, in group-index order,
// named after the group and typed by its sub-pattern (see captures.h).
//
// Thread-safety: runs on the caller's thread; nothing is cached.
#include <optional>
#include <string_view>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/error.h"
#include "kestrum/field/field.h"
#include "kestrum/regex/captures.h"

namespace kestrum::regex {

// The data type of a decided capture type (the mapping in captures.h).
Result<DataType> capture_datatype(const CaptureType& type);

// The data type of the value the temporal text reader reads from `sample`
// under the temporal `datatype`, or nothing when the reader refuses it.
std::optional<DataType> try_temporal_sample(std::string_view sample, const DataType& datatype);

// The probe of infer_capture_type backed by the temporal text reader.
std::optional<CaptureType> temporal_text_probe(std::string_view sample, const CaptureType& candidate);

// The nullable field of one capture: the group's name and its inferred data
// type. `digit_class` is the tree of "\d".
Result<Field> infer_capture_field(const RegexCapture& capture, bool autotype, const Node& digit_class);

// The struct of the named groups of `pattern`, parsed as a bounded pattern;
// the first failing capture ends the build and discards the others.
Result<DataType> struct_from_regex(std::string_view pattern, bool autotype = true);

}  // namespace kestrum::regex
