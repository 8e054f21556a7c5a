/*
 * Implements the error value of the library: an Error owns one constant ErrorRep, whose variant
 * holds the fields of one kind of failure. The factories fill the variant, and kind, message,
 * debug, source_message and clone read it, mostly by visiting it. I/O and JSON failures are types
 * of their own with the same pair of texts, a sentence from message and a structural form from
 * debug, and are wrapped as alternatives. The builders at the end prepare locations and remote
 * texts before they call a factory.
 */
#include "kestrum/error/error.h"

#include <cerrno>
#include <cstring>

#include "kestrum/error/mask.h"
#include "kestrum/error/quoted.h"
#include "kestrum/error/record_error.h"
#include "kestrum/error/rep.h"

namespace kestrum {

// ---- IoError and JsonError --------------------------------------------------

IoKind io_kind_from_errno(int code) noexcept {
  // Several codes may share a kind, as EACCES and EPERM do, and codes not listed become Other. The
  // kind alone therefore does not identify the code; from_os keeps the number beside it.
  switch (code) {
    case ENOENT: return IoKind::NotFound;
    case EACCES: case EPERM: return IoKind::PermissionDenied;
    case EEXIST: return IoKind::AlreadyExists;
    case EINVAL: return IoKind::InvalidInput;
    case EISDIR: return IoKind::IsADirectory;
    case ENOTDIR: return IoKind::NotADirectory;
    case ENOTEMPTY: return IoKind::DirectoryNotEmpty;
    case ENOTCONN: return IoKind::NotConnected;
    case ECONNABORTED: return IoKind::ConnectionAborted;
    case ETIMEDOUT: return IoKind::TimedOut;
    case EINTR: return IoKind::Interrupted;
    case ENOSYS: case EOPNOTSUPP: return IoKind::Unsupported;
    case ENOMEM: return IoKind::OutOfMemory;
    default: return IoKind::Other;
  }
}

// The sentences used by IoError::message for an error that has a kind but neither a code nor a
// text of its own.
std::string_view io_kind_description(IoKind kind) noexcept {
  switch (kind) {
    case IoKind::NotFound: return "entity not found";
    case IoKind::PermissionDenied: return "permission denied";
    case IoKind::AlreadyExists: return "entity already exists";
    case IoKind::InvalidInput: return "invalid input parameter";
    case IoKind::InvalidData: return "invalid data";
    case IoKind::UnexpectedEof: return "unexpected end of file";
    case IoKind::WriteZero: return "write zero";
    case IoKind::IsADirectory: return "is a directory";
    case IoKind::NotADirectory: return "not a directory";
    case IoKind::DirectoryNotEmpty: return "directory not empty";
    case IoKind::NotConnected: return "not connected";
    case IoKind::ConnectionAborted: return "connection aborted";
    case IoKind::TimedOut: return "timed out";
    case IoKind::Interrupted: return "operation interrupted";
    case IoKind::Unsupported: return "unsupported";
    case IoKind::OutOfMemory: return "out of memory";
    case IoKind::Other: return "other error";
  }
  // Every enumerator listed returns inside the switch; this line covers a value outside them. With
  // no default label a compiler can warn when a new enumerator is not handled.
  return "other error";
}

// The identifiers that IoError::debug prints, to be kept in step with io_kind_description.
std::string_view io_kind_name(IoKind kind) noexcept {
  switch (kind) {
    case IoKind::NotFound: return "NotFound";
    case IoKind::PermissionDenied: return "PermissionDenied";
    case IoKind::AlreadyExists: return "AlreadyExists";
    case IoKind::InvalidInput: return "InvalidInput";
    case IoKind::InvalidData: return "InvalidData";
    case IoKind::UnexpectedEof: return "UnexpectedEof";
    case IoKind::WriteZero: return "WriteZero";
    case IoKind::IsADirectory: return "IsADirectory";
    case IoKind::NotADirectory: return "NotADirectory";
    case IoKind::DirectoryNotEmpty: return "DirectoryNotEmpty";
    case IoKind::NotConnected: return "NotConnected";
    case IoKind::ConnectionAborted: return "ConnectionAborted";
    case IoKind::TimedOut: return "TimedOut";
    case IoKind::Interrupted: return "Interrupted";
    case IoKind::Unsupported: return "Unsupported";
    case IoKind::OutOfMemory: return "OutOfMemory";
    case IoKind::Other: return "Other";
  }
  return "Other";
}

namespace {
std::string os_description(int code) {
  char buf[256];
  // The returned pointer is used, not buf: the GNU form of strerror_r may return a constant string
  // and leave buf untouched.
  const char* text = strerror_r(code, buf, sizeof buf);
  // The conversion to std::string copies the text before the local buffer goes away.
  return text;
}
}  // namespace

// The description is not stored. It is fetched from the system each time message or debug is
// called, so the stored text stays empty.
IoError IoError::from_os(int code) { return IoError(io_kind_from_errno(code), code, Text(), Form::Os); }

// The form decides which field counts: the stored text, the kind or the code. On Linux code 2
// gives "No such file or directory (os error 2)".
std::string IoError::message() const {
  switch (form_) {
    case Form::Custom: return message_.to_string();
    case Form::Simple: return std::string(io_kind_description(kind_));
    case Form::Os: {
      std::string out = os_description(code_);
      out.append(" (os error ");
      out.append(std::to_string(code_));
      out.push_back(')');
      return out;
    }
  }
  // Not reached by the three forms above, each of which returns.
  return {};
}

// Unlike message, it names the kind in every form. For code 2 the result begins with Os { code: 2,
// kind: NotFound, message: and ends with the quoted system text.
std::string IoError::debug() const {
  std::string out;
  switch (form_) {
    case Form::Os:
      out = "Os { code: " + std::to_string(code_) + ", kind: ";
      out.append(io_kind_name(kind_));
      out.append(", message: ");
      // The bare description, without the "(os error N)" suffix, since the code has a field of its
      // own here.
      write_quoted(out, os_description(code_));
      out.append(" }");
      break;
    case Form::Custom:
      out = "Custom { kind: ";
      out.append(io_kind_name(kind_));
      out.append(", error: ");
      write_quoted(out, message_.view());
      out.append(" }");
      break;
    case Form::Simple:
      out = "Kind(";
      out.append(io_kind_name(kind_));
      out.push_back(')');
      break;
  }
  return out;
}

std::string JsonError::message() const {
  std::string out = description.to_string();
  if (line != 0) {
    out.append(" at line ");
    write_decimal(out, line);
    out.append(" column ");
    write_decimal(out, column);
  }
  return out;
}

// Writes the line and column in every case, also when the line is 0.
std::string JsonError::debug() const {
  std::string out = "Error(";
  write_quoted(out, description.view());
  out.append(", line: ");
  write_decimal(out, line);
  out.append(", column: ");
  write_decimal(out, column);
  out.push_back(')');
  return out;
}

// ---- Error ------------------------------------------------------------------

Error::Error(std::unique_ptr<const ErrorRep> rep) noexcept : rep_(std::move(rep)) {}
// The special members are defaulted here, where rep.h has made ErrorRep complete, as destroying
// the owned object requires. A moved-from Error holds no rep, so it may be assigned to or
// destroyed but not asked for its kind or texts.
Error::Error(Error&&) noexcept = default;
Error& Error::operator=(Error&&) noexcept = default;
Error::~Error() = default;

namespace {
// Forwards the alternative into a new ErrorRep, so the texts of a temporary are moved and not
// copied. The rep is const from then on: an Error can be replaced, but its fields cannot be
// edited.
template <class V>
Error make(V&& v) {
  return Error(std::make_unique<const ErrorRep>(ErrorRep{std::forward<V>(v)}));
}
}  // namespace

// Each factory from here on picks one alternative and moves the texts into it. None of them checks
// or masks its arguments; the builders at the end of the namespace do that for locations.
Error Error::empty_metadata_key() { return make(errors::EmptyMetadataKey{}); }
Error Error::duplicate_metadata_key(Text key) { return make(errors::DuplicateMetadataKey{std::move(key)}); }
Error Error::invalid_metadata_value(Text key, Text reason) {
  return make(errors::InvalidMetadataValue{std::move(key), std::move(reason)});
}
Error Error::unknown_data_type(Text name) { return make(errors::UnknownDataType{std::move(name)}); }
Error Error::invalid_data_type(Word kind, Text reason) {
  return make(errors::InvalidDataType{kind, std::move(reason)});
}
Error Error::invalid_record(Text path, Text reason) {
  return make(errors::InvalidRecord{std::move(path), std::move(reason)});
}
// right is empty for an operation with one operand; the message then names the left one alone.
Error Error::invalid_arithmetic(Word operation, Word left, std::optional<Word> right, Text reason) {
  return make(errors::InvalidArithmetic{operation, left, right, std::move(reason)});
}
Error Error::arithmetic_overflow(Word operation, Word kind) {
  return make(errors::ArithmeticOverflow{operation, kind});
}
Error Error::division_by_zero(Word operation) { return make(errors::DivisionByZero{operation}); }
Error Error::inexact_arithmetic(Word operation, Word kind) {
  return make(errors::InexactArithmetic{operation, kind});
}
Error Error::parse(Word target, uint64_t position, Text reason) {
  return make(errors::Parse{target, position, std::move(reason)});
}
Error Error::json(JsonError error) { return make(errors::Json{std::move(error)}); }
Error Error::codec(Word format, uint64_t position, Text reason) {
  return make(errors::Codec{format, position, std::move(reason)});
}
Error Error::absent(Word expected, Text path) { return make(errors::Absent{expected, std::move(path)}); }
Error Error::conflict(Word expected, Word actual, Text path) {
  return make(errors::Conflict{expected, actual, std::move(path)});
}
Error Error::unsupported(Word operation, Text filesystem) {
  return make(errors::Unsupported{operation, std::move(filesystem)});
}
Error Error::invalid_secret(Word algorithm, uint64_t required, uint64_t actual) {
  return make(errors::InvalidSecret{algorithm, required, actual});
}
Error Error::not_atomic(Word operation, Word kind, Text path) {
  return make(errors::NotAtomic{operation, kind, std::move(path)});
}
Error Error::remote(Word service, Word operation, uint16_t status, Text code, Text message, Text path) {
  return make(errors::Remote{service, operation, status, std::move(code), std::move(message), std::move(path)});
}
Error Error::io(IoError error) { return make(errors::Io{std::move(error)}); }
Error Error::arrow(const arrow::Status& status) { return make(errors::Arrow{status}); }
// Takes ownership of source, which may be null when there is no underlying error.
Error Error::iceberg(Text reason, std::unique_ptr<BoxedError> source) {
  return make(errors::Iceberg{std::move(reason), std::move(source)});
}

// The variant index is the kind, so the enumerators of ErrorKind must stand in the same order as
// the alternatives of the variant. A new alternative has to be put at the same place in both, and
// in the name table below.
ErrorKind Error::kind() const noexcept { return static_cast<ErrorKind>(rep_->value.index()); }

std::string_view error_kind_name(ErrorKind kind) noexcept {
  // Indexed by the enumerator's number, so the order matters here too. There is no range check:
  // kind must be one of the 22 enumerators.
  static constexpr std::string_view kNames[] = {
      "EmptyMetadataKey", "DuplicateMetadataKey", "InvalidMetadataValue", "UnknownDataType",
      "InvalidDataType", "InvalidRecord", "InvalidArithmetic", "ArithmeticOverflow",
      "DivisionByZero", "InexactArithmetic", "Parse", "Json", "Codec", "Absent", "Conflict",
      "Unsupported", "InvalidSecret", "NotAtomic", "Remote", "Io", "Arrow", "Iceberg"};
  return kNames[static_cast<int>(kind)];
}

namespace {

// The visitor behind Error::write_message, with one overload for each alternative. It appends to
// the caller's string by reference. Texts that name things, such as keys and paths, mostly go
// through q and are quoted, while reasons and fixed words go through w unchanged.
struct MessageWriter {
  std::string& out;
  void w(std::string_view s) { out.append(s); }
  void q(std::string_view s) { write_quoted(out, s); }
  void n(uint64_t v) { write_decimal(out, v); }

  void operator()(const errors::EmptyMetadataKey&) { w("metadata keys must not be empty"); }
  void operator()(const errors::DuplicateMetadataKey& e) { w("duplicate metadata key "); q(e.key); }
  void operator()(const errors::InvalidMetadataValue& e) {
    w("invalid metadata value for "); q(e.key); w(": "); w(e.reason);
  }
  void operator()(const errors::UnknownDataType& e) { w("unknown datatype "); q(e.name); }
  void operator()(const errors::InvalidDataType& e) {
    w("invalid "); w(e.kind.view()); w(" datatype: "); w(e.reason);
  }
  // The path is written without quotes here, unlike the paths of the errors further down.
  void operator()(const errors::InvalidRecord& e) {
    w("invalid record value at "); w(e.path); w(": "); w(e.reason);
  }
  // With the operation add and the operands int64 and utf8 the text starts "invalid add for int64
  // and utf8: "; without a right operand it starts "invalid add for int64: ".
  void operator()(const errors::InvalidArithmetic& e) {
    w("invalid "); w(e.operation.view()); w(" for "); w(e.left.view());
    if (e.right) { w(" and "); w(e.right->view()); }
    w(": "); w(e.reason);
  }
  // Reads as a sentence with the operation as its subject, such as "add overflows int32".
  void operator()(const errors::ArithmeticOverflow& e) {
    w(e.operation.view()); w(" overflows "); w(e.kind.view());
  }
  void operator()(const errors::DivisionByZero& e) { w(e.operation.view()); w(" by zero"); }
  void operator()(const errors::InexactArithmetic& e) {
    w(e.operation.view()); w(" has no exact "); w(e.kind.view()); w(" result");
  }
  void operator()(const errors::Parse& e) {
    w("invalid "); w(e.target.view()); w(" expression at byte "); n(e.position); w(": "); w(e.reason);
  }
  // The prefix is the same for every JSON error, whatever document was being read. The position,
  // when known, comes from JsonError::message.
  void operator()(const errors::Json& e) { w("invalid schema JSON: "); w(e.error.message()); }
  void operator()(const errors::Codec& e) {
    w("invalid "); w(e.format.view()); w(" data at byte "); n(e.position); w(": "); w(e.reason);
  }
  void operator()(const errors::Absent& e) {
    w("expected a "); w(e.expected.view()); w(" at "); q(e.path); w(", got nothing");
  }
  void operator()(const errors::Conflict& e) {
    w("expected to create a "); w(e.expected.view()); w(" at "); q(e.path);
    w(", got an existing "); w(e.actual.view());
  }
  void operator()(const errors::Unsupported& e) {
    w("filesystem "); q(e.filesystem); w(" does not support "); w(e.operation.view());
  }
  // With a required length of 32 and an actual one of 16 the text ends in "secret of at least 32
  // bytes, got 16".
  void operator()(const errors::InvalidSecret& e) {
    w("expected an "); w(e.algorithm.view()); w(" secret of at least "); n(e.required);
    w(" bytes, got "); n(e.actual);
  }
  void operator()(const errors::NotAtomic& e) {
    w("expected "); w(e.operation.view()); w(" on a byte value at "); q(e.path); w(", got a ");
    w(e.kind.view());
  }
  // The order differs from that of the fields: the path comes before the status, and the code and
  // message of the service close the sentence.
  void operator()(const errors::Remote& e) {
    w(e.service.view()); w(" "); w(e.operation.view()); w(" at "); q(e.path); w(" failed with ");
    n(e.status); w(" "); w(e.code); w(": "); w(e.message);
  }
  void operator()(const errors::Io& e) { w("codec I/O error: "); w(e.error.message()); }
  // The status text goes through write_arrow_status here, while debug and source_message use
  // ToString, so the texts need not be equal.
  void operator()(const errors::Arrow& e) {
    w("Arrow schema error: ");
    write_arrow_status(out, e.error);
  }
  // The source is not part of the sentence; source_message and debug give access to it.
  void operator()(const errors::Iceberg& e) { w("Iceberg error: "); w(e.reason); }
};

// Writes the debug layout: Name, Name(field) or Name { a: x, b: y }.
class DebugWriter {
 public:
  // Keeps a reference to out, which must outlive the writer. The layout is fixed for the whole
  // value.
  DebugWriter(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  void unit(std::string_view name) { out_.append(name); }
  // The pretty form puts the field on a line of its own, indented by four spaces and followed by a
  // comma. The field must already be formatted, as it is inserted unchanged.
  void tuple(std::string_view name, const std::string& field) {
    out_.append(name);
    out_.push_back('(');
    if (pretty_) {
      out_.append("\n    ");
      out_.append(field);
      out_.append(",\n");
    } else {
      out_.append(field);
    }
    out_.push_back(')');
  }
  // Opens the braced layout. The calls must run begin, then field for each member, then end,
  // because the separators depend on what was written before.
  void begin(std::string_view name) {
    out_.append(name);
    out_.append(pretty_ ? " {\n" : " { ");
    first_ = true;
  }
  // The compact layout puts ", " before every field but the first; the pretty one ends each field
  // with a comma and a line break. So first_ affects the compact layout alone.
  void field(std::string_view name, const std::string& value) {
    if (pretty_) {
      out_.append("    ");
    } else if (!first_) {
      out_.append(", ");
    }
    first_ = false;
    out_.append(name);
    out_.append(": ");
    out_.append(value);
    if (pretty_) out_.append(",\n");
  }
  // In the pretty layout the last field has already ended its line, so the brace needs no space
  // before it.
  void end() { out_.append(pretty_ ? "}" : " }"); }

 private:
  std::string& out_;
  bool pretty_;
  bool first_ = true;
};

// Helpers that turn a field into debug text: dq quotes a text or a Word, dn writes a number in
// decimal, and dopt wraps an optional Word as Some(...) or None.
std::string dq(std::string_view s) { return quoted(s); }
std::string dq(Word w) { return quoted(w.view()); }
std::string dn(uint64_t v) { return std::to_string(v); }
std::string dopt(const std::optional<Word>& w) { return w ? "Some(" + dq(*w) + ")" : "None"; }

std::string debug_of(const ErrorRep& rep, bool pretty) {
  std::string out;
  DebugWriter d(out, pretty);
  // The name comes from the variant index, so the debug text and error_kind_name cannot disagree.
  std::string_view name = error_kind_name(static_cast<ErrorKind>(rep.value.index()));
  // The outer chain handles the alternatives without fields or with a single unnamed one; the rest
  // share begin and end and write their named fields in the inner chain. That chain has no final
  // else, so a new alternative not listed there still compiles and prints its name with empty
  // braces.
  std::visit(
      [&](const auto& e) {
        using V = std::decay_t<decltype(e)>;
        // The branches must be if constexpr: the lambda is instantiated for each alternative, and
        // members such as key do not exist in all of them.
        if constexpr (std::is_same_v<V, errors::EmptyMetadataKey>) {
          d.unit(name);
        } else if constexpr (std::is_same_v<V, errors::DuplicateMetadataKey>) {
          d.tuple(name, dq(e.key));
        } else if constexpr (std::is_same_v<V, errors::UnknownDataType>) {
          d.tuple(name, dq(e.name));
        } else if constexpr (std::is_same_v<V, errors::Json>) {
          d.tuple(name, e.error.debug());
        } else if constexpr (std::is_same_v<V, errors::Io>) {
          d.tuple(name, e.error.debug());
        } else if constexpr (std::is_same_v<V, errors::Arrow>) {
          // The status is reduced to its text and quoted inside Status(...).
          d.tuple(name, "Status(" + dq(e.error.ToString()) + ")");
        } else {
          d.begin(name);
          if constexpr (std::is_same_v<V, errors::InvalidMetadataValue>) {
            d.field("key", dq(e.key)); d.field("reason", dq(e.reason));
          } else if constexpr (std::is_same_v<V, errors::InvalidDataType>) {
            d.field("kind", dq(e.kind)); d.field("reason", dq(e.reason));
          } else if constexpr (std::is_same_v<V, errors::InvalidRecord>) {
            d.field("path", dq(e.path)); d.field("reason", dq(e.reason));
          } else if constexpr (std::is_same_v<V, errors::InvalidArithmetic>) {
            d.field("operation", dq(e.operation)); d.field("left", dq(e.left));
            d.field("right", dopt(e.right)); d.field("reason", dq(e.reason));
          } else if constexpr (std::is_same_v<V, errors::ArithmeticOverflow> ||
                               std::is_same_v<V, errors::InexactArithmetic>) {
            d.field("operation", dq(e.operation)); d.field("kind", dq(e.kind));
          } else if constexpr (std::is_same_v<V, errors::DivisionByZero>) {
            d.field("operation", dq(e.operation));
          } else if constexpr (std::is_same_v<V, errors::Parse>) {
            d.field("target", dq(e.target)); d.field("position", dn(e.position));
            d.field("reason", dq(e.reason));
          } else if constexpr (std::is_same_v<V, errors::Codec>) {
            d.field("format", dq(e.format)); d.field("position", dn(e.position));
            d.field("reason", dq(e.reason));
          } else if constexpr (std::is_same_v<V, errors::Absent>) {
            d.field("expected", dq(e.expected)); d.field("path", dq(e.path));
          } else if constexpr (std::is_same_v<V, errors::Conflict>) {
            d.field("expected", dq(e.expected)); d.field("actual", dq(e.actual));
            d.field("path", dq(e.path));
          } else if constexpr (std::is_same_v<V, errors::Unsupported>) {
            d.field("operation", dq(e.operation)); d.field("filesystem", dq(e.filesystem));
          } else if constexpr (std::is_same_v<V, errors::InvalidSecret>) {
            d.field("algorithm", dq(e.algorithm)); d.field("required", dn(e.required));
            d.field("actual", dn(e.actual));
          } else if constexpr (std::is_same_v<V, errors::NotAtomic>) {
            d.field("operation", dq(e.operation)); d.field("kind", dq(e.kind));
            d.field("path", dq(e.path));
          } else if constexpr (std::is_same_v<V, errors::Remote>) {
            d.field("service", dq(e.service)); d.field("operation", dq(e.operation));
            d.field("status", dn(e.status)); d.field("code", dq(e.code));
            d.field("message", dq(e.message)); d.field("path", dq(e.path));
          } else if constexpr (std::is_same_v<V, errors::Iceberg>) {
            d.field("reason", dq(e.reason));
            // The source is asked for its debug text without a layout argument, so pretty is not
            // passed on to it.
            d.field("source", e.source ? "Some(" + e.source->debug() + ")" : "None");
          }
          d.end();
        }
      },
      rep.value);
  return out;
}

}  // namespace

// Appends, so text already in out stays in front of the message.
void Error::write_message(std::string& out) const { std::visit(MessageWriter{out}, rep_->value); }

std::string Error::message() const {
  std::string out;
  write_message(out);
  return out;
}

std::string Error::debug(bool pretty) const { return debug_of(*rep_, pretty); }

// The text of the wrapped error without the prefix that message adds. Four kinds can have one; for
// the others the result is empty.
std::optional<std::string> Error::source_message() const {
  if (auto* e = error_as<errors::Json>(*this)) return e->error.message();
  if (auto* e = error_as<errors::Io>(*this)) return e->error.message();
  if (auto* e = error_as<errors::Arrow>(*this)) return e->error.ToString();
  // The second test lets an Iceberg error without a source fall through to the empty result
  // instead of dereferencing null.
  if (auto* e = error_as<errors::Iceberg>(*this); e && e->source) return e->source->message();
  return std::nullopt;
}

// Gives an independent second Error, with a rep of its own.
Error Error::clone() const {
  return std::visit(
      [](const auto& e) -> Error {
        using V = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<V, errors::Iceberg>) {
          // This alternative owns its source through a unique_ptr and so cannot be copied; its
          // source is cloned in turn, and a null source stays null.
          return make(errors::Iceberg{e.reason, e.source ? e.source->clone() : nullptr});
        } else {
          // Visiting gives a const reference, so the alternative is copied here and the copy is
          // moved into the new rep.
          return make(V(e));
        }
      },
      rep_->value);
}

// ---- Shared builders --------------------------------------------------------

Error error_expected_at(Word expected, std::string_view location) {
  // The location is masked before it is stored, so that message and debug both show the masked
  // form; neither masks a path itself.
  return Error::absent(expected, Text::from_lossy(mask_location_text(location)));
}

Error error_exists_at(Word expected, Word actual, std::string_view location) {
  return Error::conflict(expected, actual, Text::from_lossy(mask_location_text(location)));
}

// Turns the two I/O kinds that describe the state of a path into Absent and Conflict errors, so a
// caller can match on those kinds without looking at errno.
Error error_from_io_at(IoError error, std::string_view path) {
  switch (error.kind()) {
    case IoKind::NotFound:
      // The path is first made a valid Text, as file names may hold bytes that are not UTF-8, and
      // masked after that. The temporary Text lives until the end of the full expression, so its
      // view is valid during the masking.
      return Error::absent("file", Text::from_lossy(mask_location_text(Text::from_lossy(path).view())));
    case IoKind::AlreadyExists:
      // The I/O kind does not say what exists at the path, so both words are "file"; the message
      // ends in "got an existing file".
      return Error::conflict("file", "file",
                             Text::from_lossy(mask_location_text(Text::from_lossy(path).view())));
    default:
      // The path is not added here: the Io alternative holds just the IoError, and its message
      // names no location.
      return Error::io(std::move(error));
  }
}


Error error_unsupported(Word operation, std::string_view filesystem) {
  return Error::unsupported(operation, Text::from_lossy(filesystem));
}

// Reduces a message to its first line and bounds its length without splitting a character. The
// result is a view into message, so it is valid as long as the caller's text is.
std::string_view remote_message_line(std::string_view message) noexcept {
  std::size_t lf = message.find('\n');
  std::string_view line = message;
  if (lf != std::string_view::npos) {
    line = message.substr(0, lf);
    // A carriage return is dropped only directly before the line feed that ended the line: CR LF
    // after "a" gives "a", but a lone CR at the end of the message stays. The empty test protects
    // back() when the message starts with a line feed.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  // With 513 bytes the last byte is at offset 512, so no character can begin beyond the limit. A
  // longer line has a byte at offset 512, which the code below reads.
  if (line.size() <= 513) return line;
  // Keep every character that begins at a byte offset of at most 512.
  std::size_t end = 512;
  while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
  // end is now the start of the last character kept, and next runs to the end of that character. A
  // three-byte character that begins at offset 511 moves end back to 511 and next to 514, so 514
  // bytes are returned.
  std::size_t next = end + 1;
  while (next < line.size() && (static_cast<unsigned char>(line[next]) & 0xC0) == 0x80) ++next;
  return line.substr(0, next);
}

Error remote_error(Word service, Word operation, uint16_t status, std::string_view code,
                   std::string_view message, std::string_view path) {
  // The message is cut before from_lossy, so just the kept part is converted. The code and path
  // are converted whole, not cut.
  return Error::remote(service, operation, status, Text::from_lossy(code),
                       Text::from_lossy(remote_message_line(message)), Text::from_lossy(path));
}

// For one path refused within a batched delete. The operation and the sentence are fixed, so
// errors of this sort differ in service, status, code and path alone.
Error remote_batched_delete_error(Word service, uint16_t status, std::string_view code,
                                  std::string_view path) {
  return remote_error(service, "DeleteObjects", status, code, "a batched delete was refused", path);
}

}  // namespace kestrum
