#pragma once
// The stable hash of a decoded Avro container: equal in every process for an
// equal writer schema, user metadata and rows, whatever order the metadata
// entries were built in.
//
// Thread-safety: pure.
#include <cstdint>
#include <span>
#include <utility>

#include "kestrum/scalar/scalar.h"
#include "kestrum/string/text.h"

namespace kestrum::avro {

// XXH3-64 over the canonical feeds of the schema value, the metadata entry
// count (8 bytes) and the entries in ascending order (key, then value), the
// row count (8 bytes) and the rows in order.
uint64_t avro_container_stable_hash(const Scalar& schema, std::span<const std::pair<Text, Text>> metadata,
                                    std::span<const Scalar> rows);

}  // namespace kestrum::avro
