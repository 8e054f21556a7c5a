#pragma once
// Term documents: the JSON form of a term, one object with one member per
// node ({"compare":[{"path":[{"field":"a"}]},"eq",{"literal":{...}}]}),
// written compact and in a fixed member order, read back with the accepted
// alternatives (the "list" name of a serie, unit names as {"eq":null},
// struct contents as arrays, unknown members skipped).
//
// The reader counts term levels as the text parser does and stops at the
// 33rd before reading further, and counts nodes likewise; its JSON nesting
// budget is sized so that every document of a legal term fits (a 32-level
// nest of `case` over a nested-type literal included).
#include <string>
#include <string_view>

#include "kestrum/error/error.h"
#include "kestrum/expression/term.h"
#include "kestrum/json/wire.h"

namespace kestrum::expression {

// Appends the term's document; a data type that cannot be written fails.
Status serialize_term(std::string& out, const Term& t);
// The document as text; a failure is Json "invalid schema JSON: ...".
Result<std::string> term_to_json(const Term& t);

// One term document at the reader's position.
Result<Term> read_term_document(json::WireReader& reader);
// A whole text holding one document, only whitespace after it, held to the
// term limits.
Result<Term> term_from_json(std::string_view text);

}  // namespace kestrum::expression
