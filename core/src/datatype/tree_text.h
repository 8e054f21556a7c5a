#pragma once
// The tree text of data types and fields, for people: a head line for the
// type, then one indented line per child field with its own children below
// it. The grammar does not read it back.
#include <cstddef>
#include <string>

#include "kestrum/datatype/datatype.h"
#include "kestrum/field/field.h"

namespace kestrum::datatype {

// The short name of a type with its counts ("struct[2]", "union[sparse,2]");
// the compact text for kinds without children.
void write_datatype_head(std::string& out, const DataType& t);
// One field at `indent` spaces: name, head, nullability, dictionary options,
// its metadata lines and its children's lines.
void write_field_line(std::string& out, const Field& field, std::size_t indent);
// The lines of the type's children, each preceded by a line feed.
void write_children(std::string& out, const DataType& t, std::size_t indent);
// The head and the children at an indent of two: the alternate display.
void write_datatype_tree(std::string& out, const DataType& t);
std::string datatype_tree_text(const DataType& t);

}  // namespace kestrum::datatype
