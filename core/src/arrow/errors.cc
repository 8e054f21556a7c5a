/*
 * Boxes the system's errors into Arrow statuses and takes them out again, so that an error can
 * cross an Arrow call and keep its type. error_from_arrow_status chains both steps: it unboxes the
 * status first and then converts the record error it got.
 */
#include "kestrum/arrow/errors.h"

#include <arrow/status.h>

#include <optional>
#include <utility>

#include "kestrum/error/panic.h"
#include "kestrum/error/rep.h"

namespace kestrum::arrow_bridge {

arrow::Status external_arrow_status(Error error) { return boxed_error_status(std::move(error)); }

arrow::Status external_arrow_status(ArrowRecordError error) { return boxed_error_status(std::move(error)); }

ArrowRecordError recover_wrapped_error(arrow::Status status) {
  KS_ASSERT(!status.ok(), "only a failed Arrow status holds an error");
  if (std::optional<ArrowRecordError> boxed = unboxed_error(status)) return std::move(*boxed);
  return ArrowRecordError::arrow(status);
}

Error error_from_record_error(ArrowRecordError error) {
  // Only an error that holds neither a core error nor an Arrow status reaches the boxing at the
  // end, so an Arrow status is passed on as it is instead of being wrapped once more.
  if (const Error* core = error.core_error()) return core->clone();
  if (const arrow::Status* status = error.arrow_status()) return Error::arrow(*status);
  return Error::arrow(external_arrow_status(std::move(error)));
}

Error error_from_arrow_status(arrow::Status status) {
  ArrowRecordError recovered = recover_wrapped_error(std::move(status));
  return error_from_record_error(std::move(recovered));
}

}  // namespace kestrum::arrow_bridge
