#pragma once
// The fixed FIX row: the one struct root every message answers as, its
// columns chosen by tag from one dictionary in a fixed order, closed by the
// residual column that carries what no other column represents.
#include <cstdint>
#include <string_view>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/field/field.h"
#include "kestrum/fix/registry.h"

namespace kestrum::fix {

// The row's tags in column order, each once: the fixed sequences, then the
// tags of the system's own definitions the row keeps, then metadata (65049)
// and nofixentries (65027).
std::vector<int32_t> row_tags();

// The residual column "fixentries": a serie of entries nesting three levels
// deep as structs, the rest carried as one text at the third. An entry's
// value is held as its bytes, so a data field keeps what it stated; a row
// whose values are texts reads back alike.
Result<Field> residual_column();

// The fixed root under `name`: one column per row tag the registry (or the
// system's own list) defines, the groups those tags count, then fixentries.
Result<Field> fixed_root(const FixRegistry& registry, std::string_view name);

// The root of a capture's rows: the carried root's columns first, in its
// order and each made nullable (a column whose folded name the FIX root
// already takes is dropped), then the FIX root's columns unchanged, under
// the FIX root's name, not nullable. A root that is not a struct brings no
// column.
Result<Field> carry_fix_root(const Field& carried, const Field& read);

}  // namespace kestrum::fix
