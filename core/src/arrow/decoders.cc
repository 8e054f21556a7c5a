/*
 * Reads one stored text or byte cell as a scalar of the column's data type. Each decoder first
 * switches on the type's tag, then tests the string family, and ends in an unsupported-datatype
 * error for what is left. Plain byte layouts are wrapped directly, versions are parsed here, and
 * most other kinds go through by_the_rules, which hands the raw text or bytes to the data type's
 * canonicalization.
 */
#include "kestrum/arrow/decoders.h"

#include <utility>

#include "kestrum/arrow/value_errors.h"
#include "kestrum/datatype/version.h"
#include "kestrum/value/canonical/walk.h"

namespace kestrum::arrow_bridge {
namespace {

using Tag = datatype::DataTypeKindTag;
using scalar::ScalarKind;

// Bridges the two result types: a value is moved out unchanged and an error is wrapped as Core, so
// the caller still sees the checker's own error.
ArrowResult<Scalar> core(Result<Scalar> value) {
  if (!value) return ArrowRecordError::core(std::move(value.error()));
  return std::move(*value);
}

// The shared path of the other entries: the stored value through the data
// type's own rules, which read texts and bytes into its kind.
ArrowResult<Scalar> by_the_rules(const DataType& dtype, Scalar stored) {
  return core(value::canonicalize_for_datatype(dtype, std::move(stored)));
}

}  // namespace

ArrowResult<Scalar> decode_text_cell(const DataType& dtype, std::string_view text) {
  switch (dtype.tag()) {
    case Tag::Version: {
      // Versions are parsed here instead of going through by_the_rules, and the scalar is built
      // from the three parsed parts.
      Result<datatype::ParsedVersion> parsed = datatype::parse_version(text);
      if (!parsed) return ArrowRecordError::core(std::move(parsed.error()));
      return Scalar::version({parsed->version.major, parsed->version.minor, parsed->version.patch});
    }
    case Tag::Url:
    case Tag::Urn:
    case Tag::Timezone:
    case Tag::MimeType:
    case Tag::MediaType:
      return by_the_rules(dtype, Scalar::string(Text::copy_unchecked(text)));
    default:
      break;
  }
  // The utf-8 and us-ascii layouts stored as text (fixed widths and
  // windows-1252 are stored as bytes) and the other codes.
  std::optional<std::pair<uint8_t, uint32_t>> leaf = dtype.string_leaf();
  // The first number of the leaf picks the layout. Below 12, the remainder test drops 4 and 10 (10
  // % 6 is 4), so 0 to 3, 5 to 9 and 11 pass. A type without a string leaf can still pass as a
  // code.
  if ((leaf && leaf->first < 12 && leaf->first % 6 != 4) || dtype.is_code()) {
    return by_the_rules(dtype, Scalar::string(Text::copy_unchecked(text)));
  }
  return error_unsupported_datatype(dtype, "a text cell");
}

ArrowResult<Scalar> decode_byte_cell(const DataType& dtype, std::string_view bytes) {
  switch (dtype.tag()) {
    case Tag::Binary: return Scalar::bytes_of(ScalarKind::Binary, bytes);
    case Tag::LargeBinary: return Scalar::bytes_of(ScalarKind::LargeBinary, bytes);
    case Tag::BinaryView: return Scalar::bytes_of(ScalarKind::BinaryView, bytes);
    case Tag::LargeBinaryView: return Scalar::bytes_of(ScalarKind::LargeBinaryView, bytes);
    // The two width-bound layouts carry the type's width word into the scalar, which the run of
    // bytes alone could not tell.
    case Tag::FixedBinary: return Scalar::bytes_of(ScalarKind::FixedBinary, bytes, dtype.width_word());
    case Tag::SizedBinary: return Scalar::bytes_of(ScalarKind::SizedBinary, bytes, dtype.width_word());
    case Tag::Uuid:
    case Tag::Geometry:
    case Tag::Geography:
      return by_the_rules(dtype, Scalar::bytes(bytes));
    default:
      break;
  }
  // String types are asked for as a family after the switch, so the text layouts need no case
  // each. Here the bytes are handed over as bytes, and the type's rules turn them into text.
  if (dtype.is_string()) return by_the_rules(dtype, Scalar::bytes(bytes));
  return error_unsupported_datatype(dtype, "a byte run");
}

Scalar date32_cell(int32_t days) { return Scalar::temporal(ScalarKind::Date32, days, datatype::TimeUnit::Day); }
Scalar date64_cell(int64_t milliseconds) {
  return Scalar::temporal(ScalarKind::Date64, milliseconds, datatype::TimeUnit::Millisecond);
}

}  // namespace kestrum::arrow_bridge
