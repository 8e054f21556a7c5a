#pragma once
// Struct columns: one child column per child field, all of the struct's row
// count, and the struct's own validity. A table is a struct column at the
// root: its children are the table's columns.
//
// Every change either completes or leaves the column as it was: checks and
// the rebuilt field come first; the children and field are replaced last.
// Removing or adding a child copies no child's buffers.
#include <span>
#include <string_view>

#include "kestrum/datatype/field_path.h"
#include "kestrum/error/error.h"
#include "kestrum/serie/serie.h"

namespace kestrum::serie {

// The child columns, in the order of the struct field's children, each over
// the child's own buffers.
std::vector<Serie> struct_children(const Serie& column);
// A new struct column without the first child of that name; the input is
// unchanged.
Result<Serie> without_child(const Serie& column, std::string_view name);
// Puts a child in: one named like an existing child replaces it in place,
// another name is appended last.
Status set_child(Serie& column, Serie child);
// Writes the one cell a path of child names reaches in a row.
Status set_cell(Serie& column, std::span<const datatype::PathSegment> path, uint64_t row, Scalar value);

}  // namespace kestrum::serie
