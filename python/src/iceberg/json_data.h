#pragma once
// Ordinary Python JSON data (as `json.loads` gives it) in and out of the
// system's JSON documents, through the `json` module's text.
#include "kestrum/json/parser.h"
#include "kspy/glue/result.h"

namespace kestrum::py {

// The document of Python JSON data; raises what `json.dumps` or the
// system's JSON reader reports.
PyResult<json::DocumentNode> document_from_python(Borrowed value);
// The Python JSON data of a document.
PyResult<Ref> document_into_python(const json::DocumentNode& document);

}  // namespace kestrum::py
