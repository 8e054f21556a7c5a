#pragma once
// Error: the one error value of the system, and Result<T>, the value-or-error
// that every fallible operation returns.
//
// An Error is a tagged union of 22 variants (ErrorKind, in declaration order;
// the tag is the position). Each variant has one message template and one
// debug form. An Error owns its fields, is moved and never shared, and may be
// handed to another thread. Its representation lives in error/rep.h; callers
// that only build, pass on and display errors need nothing beyond this header.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <arrow/type_fwd.h>

#include "kestrum/string/text.h"
#include "kestrum/string/word.h"

namespace kestrum {

enum class ErrorKind : uint8_t {
  EmptyMetadataKey,
  DuplicateMetadataKey,
  InvalidMetadataValue,
  UnknownDataType,
  InvalidDataType,
  InvalidRecord,
  InvalidArithmetic,
  ArithmeticOverflow,
  DivisionByZero,
  InexactArithmetic,
  Parse,
  Json,
  Codec,
  Absent,
  Conflict,
  Unsupported,
  InvalidSecret,
  NotAtomic,
  Remote,
  Io,
  Arrow,
  Iceberg,
};
inline constexpr int kErrorKindCount = 22;

// The variant's name as the debug form writes it ("InvalidDataType").
std::string_view error_kind_name(ErrorKind kind) noexcept;

// The kinds of I/O failure. The operating system's error numbers map onto
// them (io_kind_from_errno).
enum class IoKind : uint8_t {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidInput,
  InvalidData,
  UnexpectedEof,
  WriteZero,
  IsADirectory,
  NotADirectory,
  DirectoryNotEmpty,
  NotConnected,
  ConnectionAborted,
  TimedOut,
  Interrupted,
  Unsupported,
  OutOfMemory,
  Other,
};

IoKind io_kind_from_errno(int code) noexcept;
// The kind's description ("entity not found") and its name ("NotFound").
std::string_view io_kind_description(IoKind kind) noexcept;
std::string_view io_kind_name(IoKind kind) noexcept;

// An I/O failure: one the operating system reported (an error number), one the
// system makes itself from a kind and a message, or a bare kind.
class IoError {
 public:
  static IoError from_os(int code);
  static IoError custom(IoKind kind, Text message) { return IoError(kind, 0, std::move(message), Form::Custom); }
  static IoError simple(IoKind kind) { return IoError(kind, 0, Text(), Form::Simple); }

  IoKind kind() const noexcept { return kind_; }
  // The operating system's error number, or 0 when the error carries none.
  int os_code() const noexcept { return form_ == Form::Os ? code_ : 0; }
  // The message: the custom text; for an OS error the system's description
  // and " (os error N)"; for a bare kind the kind's description.
  std::string message() const;
  std::string debug() const;

 private:
  enum class Form : uint8_t { Os, Custom, Simple };
  IoError(IoKind kind, int code, Text message, Form form)
      : message_(std::move(message)), code_(code), kind_(kind), form_(form) {}
  Text message_;
  int code_;
  IoKind kind_;
  Form form_;
};

// A JSON document refused while reading it into a value: its description and
// where (lines and columns count from 1; line 0 means the place is unknown).
struct JsonError {
  Text description;
  uint64_t line = 0;
  uint64_t column = 0;
  std::string message() const;
  std::string debug() const;
};

// Any error value, boxed: the cause of an Iceberg error, the External case of
// ArrowRecordError. It writes its own message and debug form.
class BoxedError {
 public:
  virtual ~BoxedError() = default;
  virtual std::string message() const = 0;
  virtual std::string debug() const = 0;
  virtual std::unique_ptr<BoxedError> clone() const = 0;
};

struct ErrorRep;

class [[nodiscard]] Error {
 public:
  explicit Error(std::unique_ptr<const ErrorRep> rep) noexcept;
  Error(Error&&) noexcept;
  Error& operator=(Error&&) noexcept;
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  ~Error();

  // The variants, one constructor each, fields in declaration order.
  static Error empty_metadata_key();
  static Error duplicate_metadata_key(Text key);
  static Error invalid_metadata_value(Text key, Text reason);
  static Error unknown_data_type(Text name);
  static Error invalid_data_type(Word kind, Text reason);
  static Error invalid_record(Text path, Text reason);
  static Error invalid_arithmetic(Word operation, Word left, std::optional<Word> right, Text reason);
  static Error arithmetic_overflow(Word operation, Word kind);
  static Error division_by_zero(Word operation);
  static Error inexact_arithmetic(Word operation, Word kind);
  static Error parse(Word target, uint64_t position, Text reason);
  static Error json(JsonError error);
  static Error codec(Word format, uint64_t position, Text reason);
  static Error absent(Word expected, Text path);
  static Error conflict(Word expected, Word actual, Text path);
  static Error unsupported(Word operation, Text filesystem);
  static Error invalid_secret(Word algorithm, uint64_t required, uint64_t actual);
  static Error not_atomic(Word operation, Word kind, Text path);
  static Error remote(Word service, Word operation, uint16_t status, Text code, Text message, Text path);
  static Error io(IoError error);
  static Error arrow(const arrow::Status& status);
  static Error iceberg(Text reason, std::unique_ptr<BoxedError> source = nullptr);

  ErrorKind kind() const noexcept;
  const ErrorRep& rep() const noexcept { return *rep_; }

  // The display form: the variant's template filled with its fields.
  std::string message() const;
  void write_message(std::string& out) const;
  // The debug form; `pretty` lays it out one field a line.
  std::string debug(bool pretty = false) const;
  // The cause's message, when the error has one (Json, Io, Arrow, and
  // Iceberg with a source).
  std::optional<std::string> source_message() const;

  // A copy, for the one place that must duplicate an error: recovering it
  // from a shared Arrow status detail.
  Error clone() const;

 private:
  std::unique_ptr<const ErrorRep> rep_;
};

// Result<T>: a T or an Error. Converts from a T and from an Error.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result(Error error) : Base(std::unexpect, std::move(error)) {}
  Result(Base&& base) : Base(std::move(base)) {}
};

using Status = Result<void>;

inline Status ok() { return Status(); }

// ---- Shared builders --------------------------------------------------------

// Absent: a thing of kind `expected` was looked for at `location` and none is
// there. The location text is masked (credentials become ***) before it is
// stored.
Error error_expected_at(Word expected, std::string_view location);

// Conflict: a thing of kind `expected` was to be created at `location`, where
// a thing of kind `actual` already exists. The location is masked.
Error error_exists_at(Word expected, Word actual, std::string_view location);

// An operating-system I/O failure at a filesystem path: not found becomes
// Absent ("file"), already exists Conflict ("file", "file"), every other kind
// Io with the error unchanged. Path bytes that are not UTF-8 become U+FFFD.
Error error_from_io_at(IoError error, std::string_view path);

// Unsupported: the filesystem does not offer the operation. Not masked.
Error error_unsupported(Word operation, std::string_view filesystem);

// Remote: a failed call to a remote service. The message keeps its first line
// only, cut after the character that begins at byte 512.
Error remote_error(Word service, Word operation, uint16_t status, std::string_view code,
                   std::string_view message, std::string_view path);
// A batched delete that the service refused.
Error remote_batched_delete_error(Word service, uint16_t status, std::string_view code,
                                  std::string_view path);
// The first line of a remote message, cut as remote_error cuts it.
std::string_view remote_message_line(std::string_view message) noexcept;

}  // namespace kestrum
