/*
 * Parses the WKB of each row that is both exposed and non-null, to check a binary column or to
 * turn it into text. Both functions charge the budget before allocating their per-row state and
 * treat an unreadable value alike: null under `safe`, otherwise an error naming the first such
 * row. The reader marks refused rows in a bitmap, while the renderer leaves their text unset.
 */
#include "kestrum/cast/geometry.h"

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/type.h>
#include <arrow/util/bit_util.h>

#include <optional>
#include <string>
#include <vector>

#include "kestrum/budget/walk.h"
#include "kestrum/cast/errors.h"
#include "kestrum/cast/masked.h"
#include "kestrum/cast/text_kernels.h"
#include "kestrum/error/try.h"
#include "kestrum/serie/serie.h"
#include "kestrum/wkb/wkb.h"

namespace kestrum::cast {

namespace bit_util = arrow::bit_util;

ArrowResult<std::shared_ptr<arrow::Array>> read_wkb_column(const std::shared_ptr<arrow::Array>& input,
                                                           const PlanNode& node, const Exposure& mask,
                                                           budget::SizeBudget& budget) {
  int64_t n = input->length();
  KS_TRY(budget::charge_level(budget, node.target.dtype(), static_cast<uint64_t>(n), true));
  auto refused = arrow::AllocateEmptyBitmap(n);
  if (!refused.ok()) return ArrowRecordError::arrow(refused.status());
  uint8_t* bits = (*refused)->mutable_data();
  bool any = false;
  for (int64_t row = 0; row < n; ++row) {
    // Hidden bytes are never parsed, so a bad value there cannot fail the cast. The row is marked
    // only if it holds a value.
    if (!is_exposed_row(mask, row)) {
      if (input->IsValid(row)) {
        bit_util::SetBit(bits, row);
        any = true;
      }
      continue;
    }
    if (input->IsNull(row)) continue;
    std::string_view bytes = serie::arrow_bytes_at(*input, row);
    Result<wkb::WkbGeometry> read = wkb::read_wkb(bytes);
    // The parsed geometry is dropped: reading it only proves the bytes.
    if (read) continue;
    if (!node.safe) {
      const std::string purpose = "for a " + std::string(node.target.dtype().name()) + " value";
      return error_wkb_row(node.target.name().view(), static_cast<uint64_t>(row), purpose, read.error());
    }
    bit_util::SetBit(bits, row);
    any = true;
  }
  // A set bit means "make null", the reverse of Arrow validity: rows [good, bad, null] under
  // `safe` set only bit 1.
  if (!any) return input;
  return null_rows(input, bits);
}

ArrowResult<std::shared_ptr<arrow::Array>> render_wkt_column(const std::shared_ptr<arrow::Array>& input,
                                                             const Exposure& mask,
                                                             const std::shared_ptr<arrow::DataType>& target,
                                                             const PlanNode& node, budget::SizeBudget& budget) {
  int64_t n = input->length();
  KS_TRY(budget::charge_level(budget, node.target.dtype(), static_cast<uint64_t>(n), true));
  // Every row starts without text, so skipped and refused rows keep their position.
  std::vector<std::optional<std::string>> texts(static_cast<std::size_t>(n));
  for (int64_t row = 0; row < n; ++row) {
    if (!is_exposed_row(mask, row) || input->IsNull(row)) continue;
    std::string_view bytes = serie::arrow_bytes_at(*input, row);
    Result<Text> wkt = wkb::wkb_to_wkt(bytes);
    if (wkt) {
      texts[static_cast<std::size_t>(row)] = std::string(wkt->view());
      continue;
    }
    if (!node.safe) {
      return error_wkb_row(node.target.name().view(), static_cast<uint64_t>(row), "to render as WKT", wkt.error());
    }
  }
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> written, text_array(texts, budget));
  // Unreadable values are settled by now, so this cast only changes the text layout and does not
  // consult `node.safe`.
  if (written->type()->Equals(*target)) return written;
  return arrow_cast_with_safe(written, target, false);
}

}  // namespace kestrum::cast
