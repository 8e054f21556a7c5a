#pragma once
// The values of partition transforms, over Iceberg single values in their
// binary form (the form bounds and partition summaries are stored in):
// bucket through the format's 32-bit Murmur3 hash, truncate, the
// time transforms and identity; and the folder path of a partition tuple.
//
// Thread-safety: pure functions.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestrum/error/error.h"
#include "kestrum/iceberg/partition.h"
#include "kestrum/iceberg/transform.h"
#include "kestrum/iceberg/types.h"

namespace kestrum::iceberg {

// Murmur3 x86 32-bit of `bytes` with `seed`.
int32_t murmur3_32(std::string_view bytes, uint32_t seed = 0) noexcept;

// The hash the bucket transform takes of one single value of `type`.
Result<int32_t> iceberg_bucket_hash(const IcebergPrimitiveType& type, std::string_view value);

// The Iceberg type a transform gives from its source type.
Result<IcebergPrimitiveType> transform_result_primitive(const Transform& transform, const IcebergPrimitiveType& source);

// One source value (its single-value bytes, nothing for null) through the
// transform: the single-value bytes of the result type, nothing for null.
Result<std::optional<std::string>> apply_transform(const Transform& transform, const IcebergPrimitiveType& source,
                                                   std::optional<std::string_view> value);

// The text of one partition value in a folder name: booleans, numbers and
// decimals at their scale, ISO dates, times and timestamps, texts, UUIDs;
// "null" for null. Bytes that are not UTF-8 give nothing.
std::optional<std::string> partition_value_text(const IcebergPrimitiveType& type,
                                                std::optional<std::string_view> value);

// One "name=value" folder segment: "%", "/", "?", "#" and control characters are
// percent-encoded in both halves, and "=" in the name, so that every value
// stays one folder level; a value without text is written as its
// percent-encoded bytes, never as the null partition's "null".
std::string partition_segment(std::string_view name, const IcebergPrimitiveType& type,
                              std::optional<std::string_view> value);

// The folder path of a tuple: the segments of the partition layout's fields joined by "/".
Result<std::string> partition_path(const PartitionSpec& spec, std::span<const IcebergPrimitiveType> types,
                                   std::span<const std::optional<std::string>> values);

}  // namespace kestrum::iceberg
