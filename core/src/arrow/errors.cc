#include "kestrum/arrow/errors.h"

#include <arrow/status.h>

#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "kestrum/error/panic.h"
#include "kestrum/error/rep.h"

namespace kestrum::arrow_bridge {

namespace {

constexpr const char* kDetailTypeId = "kestrum::error";

// The detail of an external Arrow error raised by the system. Statuses are
// copied freely, so the detail is shared and its error cloned when taken out.
class KestrumErrorDetail final : public arrow::StatusDetail {
 public:
  explicit KestrumErrorDetail(Error error) : held_(std::move(error)) {}
  explicit KestrumErrorDetail(ArrowRecordError error) : held_(std::move(error)) {}

  const char* type_id() const override { return kDetailTypeId; }
  std::string ToString() const override {
    return std::visit([](const auto& e) { return e.message(); }, held_);
  }

  ArrowRecordError take() const {
    if (const Error* error = std::get_if<Error>(&held_)) return ArrowRecordError::core(error->clone());
    return std::get<ArrowRecordError>(held_).clone();
  }

 private:
  std::variant<Error, ArrowRecordError> held_;
};

template <class E>
arrow::Status boxed(E error) {
  std::string message = error.message();
  return arrow::Status(arrow::StatusCode::UnknownError, std::move(message),
                       std::make_shared<KestrumErrorDetail>(std::move(error)));
}

const KestrumErrorDetail* our_detail(const arrow::Status& status) {
  const std::shared_ptr<arrow::StatusDetail>& detail = status.detail();
  if (!detail || std::string_view(detail->type_id()) != kDetailTypeId) return nullptr;
  return static_cast<const KestrumErrorDetail*>(detail.get());
}

}  // namespace

arrow::Status external_arrow_status(Error error) { return boxed(std::move(error)); }

arrow::Status external_arrow_status(ArrowRecordError error) { return boxed(std::move(error)); }

ArrowRecordError recover_wrapped_error(arrow::Status status) {
  KS_ASSERT(!status.ok(), "only a failed Arrow status holds an error");
  if (const KestrumErrorDetail* detail = our_detail(status)) return detail->take();
  return ArrowRecordError::arrow(status);
}

Error error_from_record_error(ArrowRecordError error) {
  if (const Error* core = error.core_error()) return core->clone();
  if (const arrow::Status* status = error.arrow_status()) return Error::arrow(*status);
  return Error::arrow(external_arrow_status(std::move(error)));
}

Error error_from_arrow_status(arrow::Status status) {
  ArrowRecordError recovered = recover_wrapped_error(std::move(status));
  return error_from_record_error(std::move(recovered));
}

}  // namespace kestrum::arrow_bridge
