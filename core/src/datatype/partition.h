#pragma once
// Partition fields of a struct root. A record schema is a struct root (a
// field whose data type is a struct); a partitioned write keeps some of its
// columns in the folder path, and marks them in the schema itself with the
// metadata entry "FIELD:partition" = "true" on the child. Only the exact
// value "true" marks a child; unmarking removes the key.
//
// Every operation answers a new root (the old root's name, nullability and
// metadata around a new struct); the caller's root is never changed.
#include <cstddef>
#include <span>
#include <string_view>

#include "kestrum/error/error.h"
#include "kestrum/field/field.h"
#include "kestrum/string/text.h"

namespace kestrum::datatype {

inline constexpr std::string_view kPartitionKey = "FIELD:partition";

// The children of a struct root; InvalidRecord at "$" for any other field.
Result<std::span<const Field>> struct_root_fields(const Field& root);
bool is_partition_field(const Field& f) noexcept;
// The field with the marker set (flag) or its key removed.
Field set_field_partition_flag(const Field& f, bool flag);

Result<Field> field_without_children(const Field& root, std::span<const Text> names);
// The number of marked children; 0 for a field that is no struct.
std::size_t partition_field_len(const Field& f) noexcept;
Result<Field> only_partition_fields(const Field& root);
Result<Field> with_partition_fields(const Field& root, std::span<const Text> names);
Result<Field> without_partition_fields(const Field& root);

}  // namespace kestrum::datatype
