/*
 * Holds the typed payload of an error and the way to read it. ErrorRep wraps a single std::variant
 * over the structs, so an error carries exactly one of them at a time. error_as asks that variant
 * for one struct type and answers a pointer or null, so callers test the result instead of
 * tracking a separate kind code.
 */
#pragma once
// The representation of Error: one struct per variant, fields in declaration
// order. Include this header only where an error is inspected field by field.
#include <memory>
#include <optional>
#include <variant>

#include <arrow/status.h>

#include "kestrum/error/error.h"

namespace kestrum::errors {

struct EmptyMetadataKey {};
struct DuplicateMetadataKey { Text key; };
struct InvalidMetadataValue { Text key; Text reason; };
struct UnknownDataType { Text name; };
struct InvalidDataType { Word kind; Text reason; };
struct InvalidRecord { Text path; Text reason; };
// `right` is optional so that an operation with one operand can be reported as well.
struct InvalidArithmetic { Word operation; Word left; std::optional<Word> right; Text reason; };
struct ArithmeticOverflow { Word operation; Word kind; };
struct DivisionByZero { Word operation; };
struct InexactArithmetic { Word operation; Word kind; };
struct Parse { Word target; uint64_t position; Text reason; };
struct Json { JsonError error; };
struct Codec { Word format; uint64_t position; Text reason; };
struct Absent { Word expected; Text path; };
struct Conflict { Word expected; Word actual; Text path; };
struct Unsupported { Word operation; Text filesystem; };
struct InvalidSecret { Word algorithm; uint64_t required; uint64_t actual; };
struct NotAtomic { Word operation; Word kind; Text path; };
struct Remote { Word service; Word operation; uint16_t status; Text code; Text message; Text path; };
struct Io { IoError error; };
struct Arrow { arrow::Status error; };
// The unique_ptr makes this struct move-only, and with it the variant and ErrorRep.
struct Iceberg { Text reason; std::unique_ptr<BoxedError> source; };

}  // namespace kestrum::errors

namespace kestrum {

struct ErrorRep {
  // A new struct must also be listed here. The first alternative is what a default-constructed
  // ErrorRep holds.
  std::variant<errors::EmptyMetadataKey, errors::DuplicateMetadataKey, errors::InvalidMetadataValue,
               errors::UnknownDataType, errors::InvalidDataType, errors::InvalidRecord,
               errors::InvalidArithmetic, errors::ArithmeticOverflow, errors::DivisionByZero,
               errors::InexactArithmetic, errors::Parse, errors::Json, errors::Codec,
               errors::Absent, errors::Conflict, errors::Unsupported, errors::InvalidSecret,
               errors::NotAtomic, errors::Remote, errors::Io, errors::Arrow, errors::Iceberg>
      value;
};

// The variant's fields, when the error is of that variant.
template <class V>
const V* error_as(const Error& error) noexcept {
  // The pointer refers into the error's own representation, so it must not outlive it. V must
  // occur exactly once in the variant or this does not compile.
  return std::get_if<V>(&error.rep().value);
}

}  // namespace kestrum
