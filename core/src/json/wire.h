#pragma once
// The typed pull reader of wire documents (data types, fields, typed values,
// terms). The caller walks the document member by member and asks for the
// value it expects; every refusal is an Error::json carrying the message and
// the line and column of the fault, in the serialisation framework's words:
// "EOF while parsing a value", "expected value", "expected `,` or `}`",
// "trailing characters", "invalid type: string \"x\", expected u32",
// "invalid value: integer `300`, expected u8", "recursion limit exceeded"...
//
// Positions follow the framework: a fault found at a byte not yet consumed
// (a peek) is placed on that byte (column = its 1-based column); a fault
// found after consuming a value or a byte is placed after it (column = the
// bytes of the line consumed so far). Lines count from 1.
//
// Nesting: at most 127 levels of arrays and objects are open at once; the
// 128th fails "recursion limit exceeded", whether it is read, captured or
// skipped.
//
// Thread-safety: a WireReader is one cursor over borrowed text, used by one
// thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/json/scanner.h"
#include "kestrum/string/text.h"

namespace kestrum::json {

inline constexpr std::size_t kWireNestingLimit = 127;

enum class WireKind : uint8_t { Null, Bool, Number, String, Array, Object };

// Whether refusals carry a line and column: off for a reader over a value
// that an enclosing reader captured, whose refusals carry no position.
enum class WirePositions : uint8_t { On, Off };

// Where each array and object that a reader captured begins and ends in the
// text: shared by a reader and the readers it hands its captured values to,
// so a nested value captured again is passed over at once instead of being
// scanned once more per level. Captures run forward through the text, so
// the spans are recorded in order of their beginnings and found by binary
// search; a container met out of that order is simply not recorded.
class CapturedSpans {
 public:
  static constexpr std::size_t kNotRecorded = static_cast<std::size_t>(-1);

  // Records a container opening at `begin`; answers its slot for close().
  std::size_t open(const char* begin);
  void close(std::size_t slot, const char* end) noexcept;
  // The end of the closed container that opens at `begin`, or null.
  const char* end_of(const char* begin) const noexcept;

 private:
  struct Span {
    const char* begin;
    const char* end;  // null until closed
  };
  std::vector<Span> spans_;
};

class WireReader {
 public:
  // `max_depth` bounds how many arrays and objects may be open at once;
  // readers of documents with their own nesting rule pass a larger bound.
  explicit WireReader(std::string_view text, WirePositions positions = WirePositions::On,
                      std::size_t max_depth = kWireNestingLimit)
      : s_(text), positions_(positions), max_depth_(max_depth) {}

  // A reader over a value this reader captured (refusals carry no
  // position), with this reader's depth bound; it shares this reader's
  // record of captured containers.
  WireReader nested(std::string_view captured) const;

  // The kind of the next value, without reading it. Fails "EOF while parsing
  // a value" at the end and "expected value" at a byte that starts none.
  Result<WireKind> peek_kind();

  // Objects. begin_object reads the '{' (any other value is refused as
  // "invalid type: {found}, expected {expected}"); next_key answers each key
  // in document order, decoded, and nothing at the closing brace, which it
  // leaves for end_object. The value of a key is read by the next read
  // call, which first takes the ':'.
  Status begin_object(std::string_view expected);
  Result<std::optional<Text>> next_key();
  Status end_object();

  // Arrays: next_element answers whether another element follows (the
  // element is then read by the next read call); end_array reads the ']'
  // and refuses elements left over as "trailing characters".
  Status begin_array(std::string_view expected);
  Result<bool> next_element();
  Status end_array();

  // Leaf values; `expected` names what the caller wanted ("a string",
  // "u32", "a boolean") in the refusal "invalid type: {found}, expected
  // {expected}".
  Result<Text> read_string(std::string_view expected = "a string");
  Result<bool> read_bool(std::string_view expected = "a boolean");
  // Reads a null and answers true, or answers false leaving any other value
  // unread.
  Result<bool> read_null();
  // An integer within [0, max] or [min, max]; outside: "invalid value:
  // integer `{n}`, expected {expected}"; a number with a fraction or an
  // exponent, or an integer beyond 64 bits: "invalid type: floating point
  // `{x}`, expected {expected}".
  Result<uint64_t> read_unsigned(std::string_view expected, uint64_t max);
  Result<int64_t> read_signed(std::string_view expected, int64_t min, int64_t max);
  Result<uint8_t> read_u8() { return narrow<uint8_t>(read_unsigned("u8", UINT8_MAX)); }
  Result<uint16_t> read_u16() { return narrow<uint16_t>(read_unsigned("u16", UINT16_MAX)); }
  Result<uint32_t> read_u32() { return narrow<uint32_t>(read_unsigned("u32", UINT32_MAX)); }
  Result<uint64_t> read_u64() { return read_unsigned("u64", UINT64_MAX); }
  Result<int8_t> read_i8() { return narrow<int8_t>(read_signed("i8", INT8_MIN, INT8_MAX)); }
  Result<int16_t> read_i16() { return narrow<int16_t>(read_signed("i16", INT16_MIN, INT16_MAX)); }
  Result<int32_t> read_i32() { return narrow<int32_t>(read_signed("i32", INT32_MIN, INT32_MAX)); }
  Result<int64_t> read_i64() { return read_signed("i64", INT64_MIN, INT64_MAX); }
  // 128-bit integers of any number of digits; outside the range: "number
  // out of range".
  Result<__int128> read_i128();
  Result<unsigned __int128> read_u128();
  // Any JSON number as the nearest double; one beyond the double range
  // fails "number out of range".
  Result<double> read_f64(std::string_view expected);

  // Reads the next value whole, checking its syntax, and answers its text:
  // for a reader that buffers a value to read it later. A container that a
  // reader sharing this one's record already captured is not checked again.
  Result<std::string_view> capture_value();
  // Reads past the next value, checking its syntax (its strings only for
  // their escapes).
  Status skip_value();
  // After the document: only whitespace may follow ("trailing characters").
  Status finish();

  // Refuses the next value as "invalid type: {found}, expected {expected}",
  // reading it to describe it (arrays and objects are described without
  // being read).
  Error invalid_type(std::string_view expected);
  // A refusal placed after what was consumed so far: for the caller's own
  // messages ("missing field `type`", "unknown variant ..."), raised where
  // the reader stands.
  Error error(std::string message) const;
  // A refusal of the next byte, placed on it (as the reader's own
  // "expected value" is).
  Error peek_error(std::string message) const;

  // Offset of the next byte to read.
  std::size_t offset() const noexcept { return s_.position(); }
  std::string_view input() const noexcept { return s_.input(); }

 private:
  struct Frame {
    char open;
    bool first;
  };
  struct Number {
    enum Kind : uint8_t { U64, I64, F64 } kind;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0;
  };

  template <class T, class U>
  static Result<T> narrow(Result<U> r) {
    if (!r) return std::move(r).error();
    return static_cast<T>(*r);
  }

  Error error_at(std::size_t offset, std::string message) const;
  Status take_colon();
  // Skips whitespace (after any pending ':') and fails at the end of the
  // input.
  Status value_start();
  Status enter(char open);
  Status literal(std::string_view word);
  Result<Number> number();
  Result<std::string> string(StringCheck check);
  Result<std::string> describe_next();
  // Passes over one value; with `record`, notes where each container ends.
  Status pass_value(StringCheck check, CapturedSpans* record = nullptr);

  // The record of captured containers, made by the first capture of a
  // reader that was handed none.
  CapturedSpans& spans();

  Scanner s_;
  WirePositions positions_;
  std::size_t max_depth_;
  CapturedSpans* spans_ = nullptr;
  std::unique_ptr<CapturedSpans> own_spans_;
  bool colon_pending_ = false;
  std::vector<Frame> frames_;
};

// The framework's messages, without position.
std::string missing_field_message(std::string_view field);
std::string duplicate_field_message(std::string_view field);
// "unknown field `x`, expected `a`" / "`a` or `b`" / "one of `a`, `b`, `c`";
// "unknown field `x`, there are no fields" when there is none.
std::string unknown_field_message(std::string_view field, std::span<const std::string_view> expected);
// "unknown variant `x`, expected ..." as above; "there are no variants".
std::string unknown_variant_message(std::string_view variant, std::span<const std::string_view> expected);
std::string invalid_type_message(std::string_view found, std::string_view expected);
std::string invalid_value_message(std::string_view found, std::string_view expected);
std::string invalid_length_message(uint64_t length, std::string_view expected);
std::string untagged_enum_message(std::string_view enum_name);

// A JSON error without position, for refusals raised away from the text.
Error json_error(std::string message);

}  // namespace kestrum::json
