/*
 * Builds the errors and performs the small conversions that value checks rely on. Mismatches begin
 * as a message without steps and gain them from the inside out as callers wrap them. The Arrow
 * readers for fixed and variable width columns settle nulls, row range, missing buffers and the
 * row mask in that order, then share one length check, which yields a view, nothing or a record
 * error.
 */
#include "kestrum/value/mismatch.h"

#include <arrow/array.h>
#include <fmt/format.h>

#include <limits>

#include "kestrum/datatype/errors.h"
#include "kestrum/datatype/kinds.h"
#include "kestrum/error/panic.h"
#include "kestrum/error/quoted.h"
#include "kestrum/error/rep.h"
#include "kestrum/error/try.h"
#include "kestrum/value/canonical/walk.h"

namespace kestrum::value {

using datatype::DataTypeKindTag;
using scalar::ScalarKind;

Word canonical_text_kind_word(CanonicalTextKind kind) noexcept {
  switch (kind) {
    case CanonicalTextKind::Version: return Word("version");
    case CanonicalTextKind::Url: return Word("url");
    case CanonicalTextKind::Urn: return Word("urn");
    case CanonicalTextKind::Timezone: return Word("timezone");
    case CanonicalTextKind::MimeType: return Word("mimetype");
    case CanonicalTextKind::MediaType: return Word("mediatype");
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new kind is not handled.
  return Word("version");
}

// ---- Value mismatches ----------------------------------------------------------------

ValueMismatch mismatch_expected_kind(CanonicalTextKind kind, const Scalar& value, std::optional<Error> inner) {
  inner.reset();
  return path_error(
      fmt::format("expected {}, got {}", canonical_text_kind_word(kind).view(), scalar::scalar_kind_name(value)));
}

ValueMismatch mismatch_expected_datatype(const DataType& type, const Scalar& value, Error conversion) {
  return path_error(fmt::format("expected {}, got {}: {}", datatype::datatype_id_name(type.id()),
                                scalar::scalar_kind_name(value), conversion.message()));
}

ValueMismatch mismatch_prepend_name(ValueMismatch mismatch, const Field& field) {
  return path_error_at_field(std::move(mismatch), field.name());
}

// ---- Canonical text errors -------------------------------------------------------------

Error error_canonical_text(CanonicalTextKind kind, Error parse_error) {
  return record_value_error(
      fmt::format("expected {} text: {}", canonical_text_kind_word(kind).view(), parse_error.message()));
}

// ---- Canonicalisation steps ------------------------------------------------------------

Status canonicalize_member(const Field& child, std::size_t position, std::optional<Scalar>& member) {
  if (!member) return kestrum::ok();
  // Checked before the work starts because the cast to int64_t below would otherwise change a
  // larger position.
  KS_ASSERT(position <= static_cast<std::size_t>(std::numeric_limits<int64_t>::max()), "allocated index fits i64");
  // The member is handed over by move, so after a refusal it is still engaged but may hold a
  // moved-from value; callers should not read it then.
  Result<Scalar> canonical = canonicalize_for_datatype(child.dtype(), std::move(*member));
  if (!canonical) {
    // Steps are added innermost first. A refusal in member 2 named "b" ends up as position 2, then
    // name "b", then whatever steps the inner error had.
    Error named = error_under_step(std::move(canonical.error()), PathStep::name(child.name()));
    return error_under_step(std::move(named), PathStep::position(static_cast<int64_t>(position)));
  }
  member = std::move(*canonical);
  return kestrum::ok();
}

namespace {

ScalarKind serie_kind_for(DataTypeKindTag target) noexcept {
  switch (target) {
    case DataTypeKindTag::SerieView: return ScalarKind::SerieView;
    case DataTypeKindTag::FixedSizeSerie: return ScalarKind::FixedSizeSerie;
    case DataTypeKindTag::LargeSerie: return ScalarKind::LargeSerie;
    case DataTypeKindTag::LargeSerieView: return ScalarKind::LargeSerieView;
    default: return ScalarKind::Serie;
  }
}

}  // namespace

// Changes only the container's kind: the new scalar is made from the existing run or pairs block,
// and the elements are not converted here.
std::pair<Scalar, bool> retag_container_value(Scalar value, datatype::DataTypeKindTag target, scalar::ScalarKind expected,
                                              bool changed) {
  if (scalar::is_serie_kind(value.kind())) {
    ScalarKind kind = serie_kind_for(target);
    if (kind != value.kind()) value = Scalar::serie_of(kind, value.run_block());
  } else if (scalar::is_mapping_kind(value.kind())) {
    ScalarKind kind = target == DataTypeKindTag::SortedMap ? ScalarKind::SortedMap : ScalarKind::Map;
    if (kind != value.kind()) value = Scalar::mapping_of(kind, value.pairs_block());
  }
  // Compares the final kind with the expected one, not with the kind the value came in with. A
  // Serie retagged to LargeSerie where LargeSerie is expected therefore reports no change, unless
  // the caller already passed changed as true.
  bool now_changed = changed || value.kind() != expected;
  return {std::move(value), now_changed};
}

// ---- Bounded byte reads ------------------------------------------------------------------

Error error_byte_bound(const ByteBound& bound, uint64_t length) {
  std::string expected = fmt::format("{} {} bytes", bound.exact ? "exactly" : "at most", bound.bound);
  return datatype::error_byte_length(expected, length);
}

ArrowRecordError row_record_error(const Text& field_name, int64_t row, const Error& error) {
  std::string reason;
  if (const auto* record = error_as<errors::InvalidRecord>(error)) {
    reason = std::string(record->reason.view());
  } else {
    reason = error.message();
  }
  return ArrowRecordError::incompatible_schema(
      Text::from_lossy(fmt::format("field {} row {}: {}", quoted(field_name.view()), row, reason)));
}

namespace {

bool row_selected(const ByteReadContext& context, int64_t row) noexcept {
  if (context.row_mask == nullptr) return true;
  // Eight rows per byte, lowest bit first: row 10 is bit 2 of byte 1. The mask is indexed by the
  // row number as given, without any column offset, and must be long enough to cover that row.
  return (context.row_mask[row >> 3] >> (row & 7)) & 1;
}

// The bound check shared by both layouts, once the row's bytes are known.
ArrowResult<std::optional<std::string_view>> check_row_length(std::string_view bytes, const ByteBound& bound,
                                                              const ByteReadContext& context, int64_t row) {
  // With an exact bound of 16, 15 bytes do not fit; with an at most bound of 16 they do, and so
  // does an empty value. Leniency matters only once the bound is broken.
  bool fits = bound.exact ? bytes.size() == bound.bound : bytes.size() <= bound.bound;
  if (fits) return std::optional<std::string_view>(bytes);
  if (bound.lenient) return std::optional<std::string_view>();
  return row_record_error(context.field_name, row, error_byte_bound(bound, bytes.size()));
}

}  // namespace

ArrowResult<std::optional<std::string_view>> bounded_fixed_binary_value(const arrow::FixedSizeBinaryArray& column,
                                                                        const ByteBound& bound,
                                                                        const ByteReadContext& context, int64_t row) {
  // The range is tested before IsNull so that the validity bitmap is not read out of bounds. A
  // null row returns here, so neither the mask nor the length rule applies to it.
  if (row >= 0 && row < column.length() && column.IsNull(row)) return std::optional<std::string_view>();
  // Must come before the mask lookup, which would index outside the mask for a negative row.
  if (row < 0 || row >= column.length()) {
    panic(fmt::format("Trying to access an element at index {} from a FixedSizeBinaryArray of length {}", row,
                      column.length()));
  }
  const auto& buffers = column.data()->buffers;
  // In Arrow's fixed width layout buffer 0 is validity and buffer 1 holds the values; without the
  // latter there is nothing to point at.
  if (buffers.size() < 2 || buffers[1] == nullptr || !row_selected(context, row)) {
    return std::optional<std::string_view>();
  }
  auto width = static_cast<std::size_t>(column.byte_width());
  // The view borrows the column's memory, so the column must outlive the result. Its length is the
  // column's byte width, so an exact bound that differs from that width fails for every row that
  // gets this far.
  std::string_view bytes(reinterpret_cast<const char*>(column.GetValue(row)), width);
  return check_row_length(bytes, bound, context, row);
}

ArrowResult<std::optional<std::string_view>> bounded_binary_value(const arrow::BinaryArray& column,
                                                                  const ByteBound& bound,
                                                                  const ByteReadContext& context, int64_t row) {
  if (row >= 0 && row < column.length() && column.IsNull(row)) return std::optional<std::string_view>();
  if (row < 0 || row >= column.length()) {
    panic(fmt::format("Trying to access an element at index {} from a {}{}Array of length {}", row, "", "Binary",
                      column.length()));
  }
  const auto& buffers = column.data()->buffers;
  // Variable width binary keeps offsets in buffer 1 and the bytes in buffer 2, hence one more
  // buffer than in the fixed width reader.
  if (buffers.size() < 3 || buffers[2] == nullptr || !row_selected(context, row)) {
    return std::optional<std::string_view>();
  }
  return check_row_length(column.GetView(row), bound, context, row);
}

// ---- Text encoding ---------------------------------------------------------------------------

Result<std::string> encode_text_value(charset::Charset charset, const Text& text) {
  // The encoder returns a view that may point into this local buffer or into the text, so the
  // bytes are copied into an owned string before returning.
  std::string scratch;
  KS_ASSIGN_OR_RETURN(std::string_view bytes, charset::encode_text_charset(charset, text.view(), scratch));
  return std::string(bytes);
}

}  // namespace kestrum::value
