#pragma once
// Single-object encoding: the marker C3 01, the writer schema's CRC-64-AVRO
// fingerprint (8 bytes, least significant first), then one datum. The reader
// is given the one schema it accepts and refuses any other fingerprint.
#include <string>
#include <string_view>

#include "kestrum/avro/schema.h"
#include "kestrum/error/error.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::avro {

Result<std::string> encode_avro_single_object(const AvroSchema& schema, const Scalar& value);
Result<Scalar> decode_avro_single_object(std::string_view data, const AvroSchema& schema,
                                         const DocumentLimits& limits);

}  // namespace kestrum::avro
