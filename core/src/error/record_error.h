#pragma once
// ArrowRecordError: the error of moving records between Arrow data and the
// system's values (materialising arrays, reading Parquet and Arrow streams).
// 12 variants in a fixed order; Core wraps an Error, PhysicalLimit is a size
// budget overrun, External holds any boxed error (Parquet errors among them).
// Owned and moved like Error.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrum/error/error.h"

namespace kestrum {

enum class RecordErrorKind : uint8_t {
  Core,
  Arrow,
  Unsupported,
  InvalidValue,
  RequiredField,
  SchemaMismatch,
  InvalidRootField,
  PhysicalLimit,
  Allocation,
  Internal,
  IncompatibleSchema,
  External,
};

struct RecordErrorRep;

// The cause a record error wraps: the system's error of Core, the Arrow
// library error of Arrow, the allocation failure (its reason) of Allocation,
// the boxed error of External. Borrowed from the error.
using RecordErrorSource = std::variant<const Error*, const arrow::Status*, const Text*, const BoxedError*>;

class [[nodiscard]] ArrowRecordError {
 public:
  explicit ArrowRecordError(std::unique_ptr<const RecordErrorRep> rep) noexcept;
  ArrowRecordError(ArrowRecordError&&) noexcept;
  ArrowRecordError& operator=(ArrowRecordError&&) noexcept;
  ArrowRecordError(const ArrowRecordError&) = delete;
  ArrowRecordError& operator=(const ArrowRecordError&) = delete;
  ~ArrowRecordError();

  static ArrowRecordError core(Error error);
  static ArrowRecordError arrow(const arrow::Status& status);
  static ArrowRecordError unsupported(Word kind, Text reason);
  static ArrowRecordError invalid_value(Text path, Text expected, Text actual);
  static ArrowRecordError required_field(Text path, std::optional<uint64_t> nulls);
  static ArrowRecordError schema_mismatch(std::optional<uint64_t> index, Text path, Text diff);
  static ArrowRecordError invalid_root_field(Word role, std::optional<Text> url, Text name,
                                             Text expected, Text actual);
  static ArrowRecordError physical_limit(Word kind, uint64_t limit, uint64_t actual);
  // `reason` completes "memory allocation failed because ...".
  static ArrowRecordError allocation(Word context, uint64_t requested, Text reason);
  static ArrowRecordError internal(Word site);
  static ArrowRecordError incompatible_schema(Text detail);
  static ArrowRecordError external(std::unique_ptr<BoxedError> error);

  RecordErrorKind kind() const noexcept;
  // The system's error a Core record error holds, else null.
  const Error* core_error() const noexcept;
  // The Arrow library error an Arrow record error holds, else null.
  const arrow::Status* arrow_status() const noexcept;
  // The wrapped cause; none for the variants that wrap nothing.
  std::optional<RecordErrorSource> source() const noexcept;
  // The detail an IncompatibleSchema error states, else null.
  const Text* incompatible_detail() const noexcept;
  const RecordErrorRep& rep() const noexcept { return *rep_; }
  std::string message() const;
  void write_message(std::string& out) const;
  std::string debug() const;
  ArrowRecordError clone() const;

 private:
  std::unique_ptr<const RecordErrorRep> rep_;
};

template <class T>
class [[nodiscard]] ArrowResult : public std::expected<T, ArrowRecordError> {
  using Base = std::expected<T, ArrowRecordError>;

 public:
  using Base::Base;
  ArrowResult(ArrowRecordError error) : Base(std::unexpect, std::move(error)) {}
  ArrowResult(Base&& base) : Base(std::move(base)) {}
};
using ArrowStatus = ArrowResult<void>;

// A Parquet library failure, kept with its own message, as the External case.
ArrowRecordError error_from_parquet(std::string message);

// What a text that had to be 1 to N printable ASCII bytes held instead.
struct TextFinding {
  enum class Case : uint8_t { Empty, NonAscii, Control, TooLong };
  Case what = Case::Empty;
  uint8_t byte = 0;
  uint64_t offset = 0;  // of NonAscii and Control
  uint64_t count = 0;   // of TooLong
};
std::string describe_text_finding(const TextFinding& finding);

// An Arrow IPC error: an I/O status marked as the IPC reader's, which the
// system's messages render as "Ipc error: " and the text.
arrow::Status ipc_status(std::string message);

// An Arrow external error standing for a failure raised outside the system
// (an exception of a caller's iterable), carrying that failure's own text;
// the system's messages render it as the other external errors.
arrow::Status foreign_error_status(std::string text);
// The text a foreign failure carries, when `error` is the Arrow error of one.
std::optional<std::string_view> foreign_error_text(const Error& error);

// The text of an Arrow library error as the system's messages render it:
// "Ipc error: " and the text for an IPC error, "External error: " and the
// carried error's text for one of the system's own errors, else Arrow's
// rendering.
void write_arrow_status(std::string& out, const arrow::Status& status);

// An Arrow external error boxing one of the system's errors: its message is
// the error's own text, which the system's messages render after
// "External error: ". Statuses are copied freely; the box is shared.
arrow::Status boxed_error_status(Error error);
arrow::Status boxed_error_status(ArrowRecordError error);
// The record error a boxing status holds (a boxed system error as Core), or
// nothing for any other status. The test is by the box's type, never by text.
std::optional<ArrowRecordError> unboxed_error(const arrow::Status& status);

}  // namespace kestrum

// Propagation across the two error types.
//   KS_TRY_CORE(expr)  in a function returning ArrowResult: an Error becomes Core.
#define KS_TRY_CORE(expr)                                                           \
  do {                                                                              \
    auto&& _ks_core_result = (expr);                                                \
    if (!_ks_core_result) [[unlikely]]                                              \
      return ::kestrum::ArrowRecordError::core(std::move(_ks_core_result).error()); \
  } while (0)
