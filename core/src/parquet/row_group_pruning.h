#pragma once
// Row-group pruning: before a Parquet read decodes anything, each row group
// is judged by its column chunks' statistics against the read's `where`;
// a group whose statistics prove that no row can match is not read. Each
// pruned read logs the groups it keeps (debug, "kestrum::parquet::read").
#include <arrow/type_fwd.h>

#include <cstdint>
#include <vector>

#include "kestrum/expression/term.h"

namespace parquet {
class FileMetaData;
}

namespace kestrum::parquet_bridge {

// The groups of `groups`, in order, that the predicate may keep a row of.
// A predicate that does not bind to the file's root keeps every group (the
// read reports it where the filter runs).
std::vector<int> prune_row_groups(const ::parquet::FileMetaData& metadata, const arrow::Schema& schema,
                                  const expression::Term& predicate, std::vector<int> groups);

}  // namespace kestrum::parquet_bridge
