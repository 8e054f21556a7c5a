#pragma once
// The parameter lists of the nested kinds in data type text.
#include <cstdint>
#include <string_view>

#include "kestrum/datatype/grammar.h"

namespace kestrum::datatype {

// Each starts at the token after the kind name and reads one bracketed list.

// selector 0 serie, 1 serie_view, 2 large_serie, 3 large_serie_view.
Result<DataType> parse_serie_item(DatatypeParser& p, int selector, uint32_t depth);
Result<DataType> parse_union_members(DatatypeParser& p, std::string_view folded_name, uint32_t depth);
Result<UnionMode> parse_union_mode(DatatypeParser& p);
Result<DataType> parse_struct_fields(DatatypeParser& p, uint32_t depth);
Result<DataType> parse_run_end_fields(DatatypeParser& p, uint32_t depth);
Result<DataType> parse_dictionary_types(DatatypeParser& p, uint32_t depth);
Result<DataType> parse_fixed_size_serie(DatatypeParser& p, uint32_t depth);
Result<DataType> parse_map_params(DatatypeParser& p, uint32_t depth);

}  // namespace kestrum::datatype
