#pragma once
// The JSON documents of data types and fields, both directions.
//
// A data type document is an object whose "type" names the kind and whose
// other keys carry the kind's parameters ({"type":"decimal128","precision":38,
// "scale":10}); a field document carries "name", "dtype" (a data type
// document), "nullable", the dictionary options and "metadata". Nested kinds
// carry field documents for their children, to any depth the reader allows.
//
// Reading follows the serialisation framework these documents were first
// written for, and speaks its messages ("missing field `type`", "unknown
// variant `x`, expected one of ..."), each with " at line L column C" when the
// fault lies in the text itself. A data type document is scanned for its
// "type" first while every other key is buffered; the buffered keys are then
// read (without positions), the data type built, and its refusal carried as
// the whole message. A system error met while a document is converted is
// carried with its rendered text. Every refusal is an Error::json.
//
// Writing emits compact JSON, keys in their documented order, one name per
// value, and leaves out keys whose value is the default. Every data type met
// inside a document (a field's, a dictionary's key and value) is checked
// first; a refusal ends the write as Error::json with the refusal's text.
//
// Thread-safety: pure functions; nothing shared is touched.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrum/bytes/bytes_leaf.h"
#include "kestrum/charset/charset.h"
#include "kestrum/datatype/datatype.h"
#include "kestrum/error/error.h"
#include "kestrum/field/field.h"
#include "kestrum/json/wire.h"
#include "kestrum/leaf/string_leaf.h"

namespace kestrum::wire {

// ---- Writing ------------------------------------------------------------------

Status write_datatype_document(std::string& out, const DataType& dtype);
Status write_field_document(std::string& out, const Field& field);
// The whole document of a value built by the constructors (which always
// passes the check; a failing one is a broken invariant).
std::string datatype_to_json(const DataType& dtype);
std::string field_to_json(const Field& field);

// ---- Reading ------------------------------------------------------------------

// A whole text holding one document; only whitespace may follow it.
Result<DataType> datatype_from_json(std::string_view text);
Result<Field> field_from_json(std::string_view text);

// One document at the reader's position. `buffered` says that the reader
// runs over a value an enclosing reader captured (no positions; a positional
// form with elements left over is refused by length, not as trailing text).
Result<DataType> read_datatype_document(json::WireReader& reader, bool buffered);
Result<Field> read_field_document(json::WireReader& reader, bool buffered);

// The value of "dictionary_id": an integer in the signed 64-bit range, or
// its decimal text with an optional sign.
Result<int64_t> dictionary_id_from_wire(json::WireReader& reader);

// ---- Widths -------------------------------------------------------------------

// Combines a byte layout with the optional "max" and "fixed" of a document:
// the fixed layout needs "fixed" alone, "max" turns a variable layout into
// sized_binary, the sized layout needs "max". Refusals are InvalidRecord at
// "$.max" or "$.fixed", and InvalidDataType "bytes" for a width of 0.
Result<DataType> resolve_byte_width(bytes::BytesLayout layout, std::optional<uint32_t> max,
                                    std::optional<uint32_t> fixed);
// The same for a string layout, first moved to the charset when one is given.
Result<DataType> resolve_string_width(string::StringLayout layout, std::optional<charset::Charset> charset,
                                      std::optional<uint32_t> max, std::optional<uint32_t> fixed);

}  // namespace kestrum::wire
