#pragma once
// Captured log lines: FIX frames in their many wrappings (SOH, a pipe or a
// spelled-out SOH between the fields; bridge frames keyed by names; FIXML
// inside a field; JSON; loose key=value text). This classifies one line,
// without any dictionary, into a MIME type and finds the message type it
// states, and supplies the line-level pieces the FIX line readers share:
// where a key may start, where a value ends, one key=value pair, the frame
// inside the line with its separator, and the pairs of a line in order.
//
// Lines are bytes (a text line is read through its UTF-8 bytes); offsets are
// byte offsets into the line. Pure functions; nothing here fails.
#include <cstdint>
#include <optional>
#include <string_view>

#include "kestrum/mime_type/line.h"
#include "kestrum/mime_type/mime_type.h"

namespace kestrum::mime_type {

// A key: a tag (decimal digits fitting a signed 32-bit integer) or a name.
struct LineKey {
  bool is_tag = false;
  int32_t tag = 0;
  std::size_t start = 0;  // first byte of the key, after any "#" mark
  std::size_t end = 0;    // offset of the "=" that ends it
  bool marked = false;    // written with a leading "#"
  std::string_view text(std::string_view line) const noexcept { return line.substr(start, end - start); }
};

struct LinePair {
  LineKey key;
  std::size_t value_start = 0;
  std::size_t value_end = 0;
  std::string_view value(std::string_view line) const noexcept {
    return line.substr(value_start, value_end - value_start);
  }
};

// The length of a spelled-out SOH ("^A", "\x01", "<SOH>", "{SOH}") starting
// at `at`, or 0.
std::size_t spelled_soh_at(std::string_view line, std::size_t at) noexcept;

// Whether a field value ends at `at`: a SOH, tab, line feed, carriage return,
// space, ")", ",", ";", "]", "|" or "}" byte, or a spelled-out SOH.
bool is_field_end(std::string_view line, std::size_t at) noexcept;

// Whether a key may start at `at`: the line start, or right after a SOH,
// tab, space, "(", ">", "[", "{" or "|" byte or a spelled-out SOH.
bool is_key_start(std::string_view line, std::size_t at) noexcept;

// The key that ends exactly at the "=" at `equals`, or nothing.
std::optional<LineKey> find_key_before_equals(std::string_view line, std::size_t equals) noexcept;

// One pair read from the field [start, end): leading white space and one "#"
// skipped, the key before the first "=", the value after it less trailing
// blanks, "," and ";" and unbalanced closing brackets. Nothing when the
// field holds no pair.
std::optional<LinePair> read_line_pair(std::string_view line, std::size_t start, std::size_t end) noexcept;

struct LineFrame {
  std::size_t start = 0;
  FieldSeparator separator;
  bool numeric = false;  // the frame starts at a tag key
  // The frame starts at its BeginString(8) key: the frame of the line's
  // bytes from `start` on is the same frame.
  bool at_begin_string = false;
};

// Where the frame of tag=value fields starts in the line, and what separates
// its fields; nothing when the line holds no pair.
std::optional<LineFrame> locate_line_frame(std::string_view line) noexcept;

struct LineAnalysis {
  std::optional<std::string_view> tag35;    // the first tag-35 value of the frame
  std::optional<std::string_view> msgtype;  // the first value keyed "msgtype" in any letter case
  bool numeric = false;
  bool pairs = false;
  bool marked = false;
  bool fixml = false;
  bool json = false;
};

LineAnalysis analyse_captured_line(std::string_view line) noexcept;

// The MIME type of one captured line: FIXML, FIXUL, FIX, ULLINK, JSON,
// KEYVALUE, XML or OCTET_STREAM.
MimeType classify_captured_line(std::string_view line) noexcept;

// The message type a line states: its msgtype value, else its tag-35 value.
std::optional<std::string_view> infer_line_msgtype(std::string_view line) noexcept;

// The key=value pairs of a line, left to right, with one pair of look-ahead.
// A "=" without a key before it is skipped; a value runs to the next field
// end or the line end.
class LinePairs {
 public:
  explicit LinePairs(std::string_view line) noexcept : line_(line) {}
  const std::optional<LinePair>& peek() noexcept;
  std::optional<LinePair> next() noexcept;

 private:
  std::string_view line_;
  std::size_t scan_ = 0;
  bool looked_ = false;
  std::optional<LinePair> ahead_;
};

}  // namespace kestrum::mime_type
