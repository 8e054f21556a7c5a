/*
 * A schema or value literal that fails to parse is reported as a non-fatal gtest failure and
 * replaced by an empty schema or a null scalar, so the test runs on, while encode hands its error
 * back for the caller to examine.
 */
#pragma once
// What the Avro tests share: schemas and values from JSON text, byte strings
// from numbers, the reason and position of a Codec refusal, one datum
// encoded.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "kestrum/avro/datum.h"
#include "kestrum/avro/schema.h"
#include "kestrum/error/rep.h"
#include "kestrum/error/try.h"
#include "kestrum/json/parser.h"

namespace kestrum::avro::test_support {

inline std::string reason_of(const Error& error) {
  auto* codec = error_as<errors::Codec>(error);
  if (codec == nullptr) return error.message();
  return codec->reason.to_string();
}

// An error that is not a Codec gives the largest uint64_t, which cannot be mistaken for a real
// offset such as 0.
inline uint64_t position_of(const Error& error) {
  auto* codec = error_as<errors::Codec>(error);
  return codec == nullptr ? ~uint64_t{0} : codec->position;
}

inline AvroSchema schema_of(std::string_view json) {
  auto s = parse_avro_schema_json(json, DocumentLimits{});
  EXPECT_TRUE(s) << json << ": " << (s ? "" : s.error().message());
  return s ? std::move(*s) : AvroSchema{};
}

inline Scalar value_of(std::string_view json) {
  auto doc = json::parse_json_document(json, DocumentLimits{});
  EXPECT_TRUE(doc) << json;
  if (!doc) return Scalar::null();
  auto v = scalar_from_json_document(*doc);
  EXPECT_TRUE(v);
  return v ? *v : Scalar::null();
}

// Taking int lets a test list 0x80 to 0xff without a narrowing error in the braces; the cast keeps
// one byte of each.
inline std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out += static_cast<char>(b);
  return out;
}

// The context points into the schema's named types, so the schema must outlive the call. On a
// refusal the bytes written so far are dropped with the local string.
inline Result<std::string> encode(const AvroSchema& schema, const Scalar& value) {
  AvroDatumContext ctx{schema.named_types.get(), DocumentLimits{}};
  std::string out;
  KS_TRY(encode_avro_datum(ctx, schema.root, value, out, 0));
  return out;
}

}  // namespace kestrum::avro::test_support
