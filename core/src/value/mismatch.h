#pragma once
// The small pieces the value checks share: the builders of value
// mismatches (the answer of "does this value fit this data type" when it
// does not), the errors of canonical text kinds that do not parse, one
// struct member brought into canonical form, the container kind a value
// takes under a target data type, the bounded reads of Arrow binary rows and
// the encoding of a text for a charset.
//
// A value mismatch is a PathError: the steps from the value's root to the
// misfit, outermost first, and a message. Builders are total; an inner error
// handed to one is consumed whether its message is used or not.
// Pure functions, safe on any thread.
#include <arrow/type_fwd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kestrum/charset/charset.h"
#include "kestrum/datatype/datatype.h"
#include "kestrum/error/error.h"
#include "kestrum/error/record_error.h"
#include "kestrum/field/field.h"
#include "kestrum/scalar/scalar.h"
#include "kestrum/string/text.h"
#include "kestrum/string/word.h"
#include "kestrum/value/canonical/path.h"

namespace kestrum::value {

using ValueMismatch = PathError;

// The kinds whose values are held as parsed text.
enum class CanonicalTextKind : uint8_t { Version, Url, Urn, Timezone, MimeType, MediaType };
// "version", "url", "urn", "timezone", "mimetype", "mediatype".
Word canonical_text_kind_word(CanonicalTextKind kind) noexcept;

// ---- Value mismatches ----------------------------------------------------------------

// "expected {word}, got {value's kind name}", without steps; `inner` (the
// parser's refusal, when there was one) is dropped.
ValueMismatch mismatch_expected_kind(CanonicalTextKind kind, const Scalar& value,
                                     std::optional<Error> inner = std::nullopt);
// "expected {id name}, got {value's kind name}: {conversion error}".
ValueMismatch mismatch_expected_datatype(const DataType& type, const Scalar& value, Error conversion);
// The mismatch with a name step for the member's field in front.
ValueMismatch mismatch_prepend_name(ValueMismatch mismatch, const Field& field);

// ---- Canonical text errors -------------------------------------------------------------

// InvalidRecord at "$": "expected {word} text: {parser error}".
Error error_canonical_text(CanonicalTextKind kind, Error parse_error);

// ---- Canonicalisation steps ------------------------------------------------------------

// Brings a present member into the canonical form of the child's data type,
// in place; an absent member stays absent. A refusal is re-rooted under the
// child's name and then under the member's position (so the position is the
// outermost step).
Status canonicalize_member(const Field& child, std::size_t position, std::optional<Scalar>& member);

// A sequence value takes the sequence kind of the target's layout (plain
// serie for a target of any other kind); a map value becomes a sorted map
// under a sorted map target, else a map; other values are kept. `changed`
// is set when it was set or the resulting kind differs from `expected`.
std::pair<Scalar, bool> retag_container_value(Scalar value, datatype::DataTypeKindTag target, scalar::ScalarKind expected,
                                              bool changed);

// ---- Bounded byte reads ------------------------------------------------------------------

// The length rule of a binary field: exactly `bound` bytes or at most that
// many; a lenient field reads a value that breaks it as nothing.
struct ByteBound {
  bool exact = false;
  uint32_t bound = 0;
  bool lenient = false;
};

// What a row read needs beside the column: the field's name for the error,
// and an optional mask of rows to read (Arrow bit order, bit i for row i;
// a clear bit reads as nothing).
struct ByteReadContext {
  Text field_name;
  const uint8_t* row_mask = nullptr;
};

// One row's bytes (a view into the column), nothing (null, masked, no value
// buffer, or out of bound on a lenient field), or IncompatibleSchema with
// "field {name} row {row}: expected exactly|at most {bound} bytes, got {n}
// bytes". A row past the column's end is a broken invariant.
ArrowResult<std::optional<std::string_view>> bounded_fixed_binary_value(const arrow::FixedSizeBinaryArray& column,
                                                                        const ByteBound& bound,
                                                                        const ByteReadContext& context, int64_t row);
ArrowResult<std::optional<std::string_view>> bounded_binary_value(const arrow::BinaryArray& column,
                                                                  const ByteBound& bound,
                                                                  const ByteReadContext& context, int64_t row);

// The refusal of a row's length against the bound: InvalidRecord at "$".
Error error_byte_bound(const ByteBound& bound, uint64_t length);
// A row's refusal as the record error: IncompatibleSchema "field {name}
// row {row}: {reason}" (an InvalidRecord gives its reason, any other error
// its message).
ArrowRecordError row_record_error(const Text& field_name, int64_t row, const Error& error);

// ---- Text encoding ---------------------------------------------------------------------------

// The text's bytes in `charset`, or the encoder's refusal.
Result<std::string> encode_text_value(charset::Charset charset, const Text& text);

}  // namespace kestrum::value
