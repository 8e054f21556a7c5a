#pragma once
// Checks of the Arrow C data interface structs a caller hands over, made
// before Arrow's importer reads them. The importer trusts the counts and
// pointers of the structs (a negative child count, a missing children
// array or buffer list ends the process inside it), so every node is
// checked here first: counts of zero or more, the arrays they count
// present, and a tree at most as deep as the import depth limit.
//
// Thread-safety: pure; the structs are only read.
#include <arrow/status.h>

struct ArrowSchema;
struct ArrowArray;

namespace kestrum::arrow_bridge {

// A schema tree: every node has a format, a child count of zero or more and
// its children (the system's own check of imported schemas).
arrow::Status check_c_schema_tree(const ArrowSchema& schema);

// An array tree: every node has a release callback, a length, offset and
// null count in range, a buffer count and a child count of zero or more,
// and the buffer list and children they count (a buffer itself may be
// absent: the importer reads an absent validity as all valid and refuses
// other absent buffers of rows).
arrow::Status check_c_array_tree(const ArrowArray& array);

}  // namespace kestrum::arrow_bridge
