#pragma once
// Capture rows read into FIX rows: a batch of captured lines (a text or
// binary payload column beside the capture's own columns) becomes rows of
// the capture's own columns followed by the fixed FIX columns, one row per
// message a line holds.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <arrow/type_fwd.h>

#include <memory>

#include "kestrum/error/error.h"
#include "kestrum/field/field.h"
#include "kestrum/fix/codec.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::fix {

// A capture column that states a FIX field: its position, the field's
// canonical name and tag.
struct CaptureFixColumn {
  std::size_t position = 0;
  std::string name;
  int32_t tag = 0;
};

// The columns of a capture schema that state FIX fields, in order: every
// column the registry resolves (by decimal tag, then by name, a "#" mark in
// front left aside) except the
// payload, BeginString, MsgDirection, the own clocks and identities and the
// capture's source column.
std::vector<CaptureFixColumn> capture_fix_columns(const CodecOptions& codec, const Field& capture_root);

// The text a capture cell states: text trimmed of white space (none when
// nothing is left), an integer in decimal, nothing for any other value.
std::optional<std::string> capture_cell_text(const Scalar& cell);

// How a refused batch names the reader it came from: the schema it was held
// to, and where.
struct BatchReaderNames {
  Word declared;
  std::string_view location;
};
inline constexpr BatchReaderNames kCaptureReaderNames{"the capture reader's declared Arrow schema", "FIX capture"};
inline constexpr BatchReaderNames kFixRowReaderNames{"the FIX reader's declared Arrow schema", "FIX rows"};

// The next batch of a reader of capture rows (or of FIX rows, named so),
// nothing at the end; a batch whose schema is not the one the reader
// declared is refused (Conflict) and dropped, a reader error passes through.
std::optional<Result<std::shared_ptr<arrow::RecordBatch>>> next_capture_batch(
    arrow::RecordBatchReader& reader, const BatchReaderNames& names = kCaptureReaderNames);

struct CaptureLayout {
  // The capture root; the answer's root (carried columns, then the fixed
  // FIX root); the fixed FIX root.
  Field source = field::new_field("capture", datatype::struct_datatype({}), false);
  Field root = source;
  Field fixed = source;
  std::size_t payload = 0;
  std::vector<std::size_t> carried;  // source positions of the carried columns kept
  std::vector<CaptureFixColumn> fix_columns;
  // Some column is written "#name", a #-marked twin (text_lines.h):
  // each row's captures are named before they state fields.
  bool any_marked = false;
  // The columns that state what the row knows of its line: its FIX version,
  // its direction, its clock and its identity.
  std::optional<std::size_t> version_column, direction_column, clock_column, identity_column;
};

// The layout of a capture schema; a source without a text or binary payload
// column is refused.
Result<CaptureLayout> capture_layout(const CodecOptions& codec, const Field& capture_root);

// The messages of one capture row (one value per source column): none for a
// null payload or line, else each message its line holds, handed to `each`
// where it stands; the first failure, of the line or of `each`, ends the
// reading with that error.
Status read_capture_messages(const CodecOptions& codec, const CaptureLayout& layout, const Scalar& row,
                             const std::function<Status(const FixMsg&)>& each);
// The FIX row of a message read from capture row `row`: the capture's own
// carried cells lead, the fixed FIX columns follow.
Result<Scalar> capture_message_row(const CaptureLayout& layout, const Scalar& row, const FixMsg& message);

}  // namespace kestrum::fix
