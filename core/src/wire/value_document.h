#pragma once
// Typed value documents: the JSON form of one Scalar, naming its kind beside
// its payload ({"type":"i8","value":5}, ["d32",[-12345,2]]), both ways.
//
// Reading runs in two stages inside one call: the document's shape is read
// (the kind, then the payload in the form the kind takes), the object or
// array is closed, and only then is the payload turned into the Scalar with
// the kind's own checks (code texts, zones, temporal units, duplicate keys).
// Refusals of the shape are the framework's messages with their line and
// column; refusals of the second stage are the system's own error rendered
// into the same kind of message, placed where the document ended. Every
// refusal is an Error::json.
//
// A reader over a value an enclosing reader captured (`buffered`) takes the
// same documents; it refuses an over-long array by its length instead of as
// trailing characters.
//
// Writing is compact, "type" first, floats as their exact bit texts, and
// deterministic: equal values give equal bytes.
//
// Thread-safety: pure functions; values read are shared and immutable.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/json/wire.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::wire {

// ---- Writing ------------------------------------------------------------------

void write_typed_value(std::string& out, const Scalar& value);

// ---- Reading ------------------------------------------------------------------

// One document at the reader's position.
Result<Scalar> read_structural_wire(json::WireReader& reader, bool buffered = false);
// A JSON array of documents, in order.
Result<std::vector<Scalar>> read_scalar_list(json::WireReader& reader, bool buffered = false);

// ---- Float bit texts -------------------------------------------------------------

// "0x" and exactly 4, 8 or 16 hexadecimal digits (either case), most
// significant first. Every NaN reads as the width's one quiet NaN; zeros,
// infinities and subnormals keep their bits. Refusals are the bare messages
// ("float bits must start with 0x", ...), as Error::json without position.
Result<uint16_t> read_f16_bits(std::string_view text);
Result<uint32_t> read_f32_bits(std::string_view text);
Result<uint64_t> read_f64_bits(std::string_view text);
// The nearest binary16 of a JSON number (ties to even), NaN as 0x7E00.
uint16_t f16_from_number(double value) noexcept;

}  // namespace kestrum::wire
