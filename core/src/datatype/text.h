#pragma once
// The compact text of data types: the one-line form the type grammar reads
// back ("decimal128(38,10)", "datetime64(ms,\"UTC\")", "fixed_utf8(16)").
#include <string>
#include <string_view>

#include "kestrum/datatype/datatype.h"

namespace kestrum::datatype {

void write_datatype_text(std::string& out, const DataType& t);

// A free text (a zone name, a CRS) between double quotes with the escapes the
// grammar reads back: \t \n \r \" \\ and \u00XX for other control characters.
void write_quoted_name(std::string& out, std::string_view text);

}  // namespace kestrum::datatype
