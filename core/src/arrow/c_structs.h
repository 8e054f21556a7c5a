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

#include <string>
#include <vector>

struct ArrowSchema;
struct ArrowArray;

namespace kestrum::arrow_bridge {

// A schema tree: every node has a format, a child count of zero or more and
// its children (the system's own check of imported schemas).
arrow::Status check_c_schema_tree(const ArrowSchema& schema);

// The formats of a schema tree, kept so that arrays handed over later (the
// batches of a stream) are checked against the layouts their formats name.
struct CFormatTree {
  std::string format;
  std::vector<CFormatTree> children;
  std::vector<CFormatTree> dictionary;  // empty, or the one dictionary node
};
CFormatTree c_format_tree(const ArrowSchema& schema);

// An array tree: every node has a release callback, a length, offset and
// null count in range, a buffer count and a child count of zero or more,
// and the buffer list and children they count (a buffer itself may be
// absent: the importer reads an absent validity as all valid and refuses
// other absent buffers of rows). With the formats of its schema, the
// buffers the importer reads while importing are checked too: the offset
// it reads at the end of an offsets buffer, and the size list of a view
// array's data buffers, must be present and mapped memory. The interface
// states no buffer sizes, so a buffer shorter than its rows is found only
// where the memory behind it is not mapped.
arrow::Status check_c_array_tree(const ArrowArray& array, const CFormatTree* formats = nullptr);

}  // namespace kestrum::arrow_bridge
