#pragma once
// Physical text lines: bytes cut at record terminators through a shared read
// window, with the row header decided, the strip patterns removed and the
// body cut to the retained limit.
//
// A line whose bytes lie in one window is handed out as a slice of that
// window: the window is shared by count and a refill never writes into a
// window a line still holds (it moves to a fresh one instead). A line
// longer than the window is gathered piece by piece into bytes of its own;
// the window keeps its size unless it holds nothing but the start of a
// possible terminator.
//
// The reader works on bytes as its source gives them: charset decoding and
// content codings are the source's business.
#include <arrow/type_fwd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/coding/stream.h"
#include "kestrum/error/error.h"
#include "kestrum/options/record_options.h"

namespace kestrum::text {

// ---- Terminators -----------------------------------------------------------

// The prepared search of a terminator of two or more bytes.
class SeparatorFinder {
 public:
  explicit SeparatorFinder(std::string needle);
  SeparatorFinder(const SeparatorFinder&) = delete;
  SeparatorFinder& operator=(const SeparatorFinder&) = delete;
  // The offset of the first occurrence in `haystack`, if any.
  std::optional<uint64_t> find(std::string_view haystack) const;
  uint64_t length() const noexcept { return needle_.size(); }

 private:
  std::string needle_;
};

// The searcher for `linesep`: none when there is no terminator or it is one
// byte long.
std::unique_ptr<SeparatorFinder> linesep_finder(const std::string* linesep);

struct LineEnd {
  uint64_t offset = 0;  // the terminator's start within the window
  uint64_t length = 0;  // the terminator's length in bytes
};

// The first terminator in `window`: the `linesep` bytes when set, else LF,
// CRLF or a lone CR. A CR that is the window's last byte ends a line only
// once the input has ended (it may be the first half of a CRLF).
std::optional<LineEnd> find_line_end(std::string_view window, const std::string* linesep,
                                     const SeparatorFinder* finder, bool input_ended);

// ---- Windows and line bodies --------------------------------------------------

inline constexpr uint64_t kTextWindowSize = 65536;

// A window of bytes of its own, refilled from the source; or one that holds
// the whole text in place (a mapped file, a snapshot) under `holder`, which
// is never written and never refilled.
struct TextWindow {
  explicit TextWindow(uint64_t size) : bytes(new char[size]), size(size), data_(bytes.get()) {}
  TextWindow(std::shared_ptr<const void> holder, const char* text, uint64_t size)
      : size(size), holder_(std::move(holder)), data_(const_cast<char*>(text)) {}
  char* data() const noexcept { return data_; }
  bool held() const noexcept { return holder_ != nullptr; }

  std::unique_ptr<char[]> bytes;
  uint64_t size;

 private:
  std::shared_ptr<const void> holder_;
  char* data_;
};
using TextWindowPtr = std::shared_ptr<TextWindow>;

// The bytes of one line: a slice of a window (held by count) or bytes of
// its own.
class LineBody {
 public:
  LineBody() = default;
  static LineBody slice(TextWindowPtr window, uint64_t start, uint64_t end);
  static LineBody owned(std::string bytes);

  std::string_view bytes() const noexcept;
  uint64_t size() const noexcept;

  // Appends bytes; a slice is first copied into bytes of its own.
  void append(std::string_view piece);
  // Turns a slice into bytes of its own, dropping the hold on the window.
  void own();
  // Keeps `length` bytes from `front` on.
  void narrow(uint64_t front, uint64_t length);

 private:
  TextWindowPtr window_;
  uint64_t start_ = 0;
  uint64_t end_ = 0;
  std::string owned_;
};

// The byte range of one named capture within a line's body; none for a
// capture that took no part in the match or lies outside the kept body.
struct CaptureRange {
  uint64_t start = 0;
  uint64_t end = 0;
};

struct PhysicalLine {
  // The line without its terminator, stripped and cut to the retained limit.
  LineBody body;
  // The line's length before the retained limit cut it (after stripping
  // when strip patterns are configured).
  uint64_t byte_size = 0;
  // The leading bytes of `body` the row header takes.
  uint64_t header_length = 0;
  // Present exactly when the row header matched: one range per named
  // capture in declaration order.
  std::optional<std::vector<std::optional<CaptureRange>>> captures;
  // The line's number within the source, from 0.
  uint64_t index = 0;
  bool header_matched = false;
};

// The leftmost-first unanchored match of the row header within the first
// `prefix` bytes of `body`: none, or the match's end with the named
// captures' ranges in declaration order.
struct RowHeaderMatch {
  uint64_t end = 0;
  std::vector<std::optional<CaptureRange>> captures;
};
std::optional<RowHeaderMatch> row_header_captures(const options::ByteRegex& rowheader, std::string_view body,
                                                  uint64_t prefix);

// ---- The line reader -------------------------------------------------------------

// Takes the bodies of plain lines one after the other (see
// TextWindowReader::take_plain_lines).
class PlainLineSink {
 public:
  virtual ~PlainLineSink() = default;
  // Takes one line's bytes, `valid` when they are known to be UTF-8, and
  // its number within the source (from 0); answers false once it wants no
  // more.
  virtual Result<bool> take(std::string_view body, bool valid, uint64_t index) = 0;
};

// The bodies of plain lines gathered straight into a batch's string column
// (TextWindowReader::gather_plain_lines).
struct GatheredLines {
  uint64_t rows = 0;
  std::shared_ptr<arrow::Buffer> offsets;  // rows + 1 offsets of 32 bits
  std::shared_ptr<arrow::Buffer> values;
  std::vector<uint64_t> indices;  // each row's line number, when asked for
};

// Whether the options leave every line as it stands: no row header, strip
// patterns or retained limit shape it, and no framing joins lines.
bool plain_lines(const options::TextOptions& options) noexcept;

class TextWindowReader {
 public:
  TextWindowReader(std::unique_ptr<coding::ByteSource> source, std::shared_ptr<const options::TextOptions> options);

  // The next line, or none at the end of the lines. After an I/O failure
  // every later call answers the end.
  Result<std::optional<PhysicalLine>> next_physical_line();

  // Hands the bodies of whole lines straight from the window to `sink`,
  // skipping empty lines as next_physical_line's callers do, for options
  // under which plain_lines holds. Stops at whatever only the line-at-a-time
  // road judges (the last unterminated line, a line longer than the window,
  // the end) and answers how many bodies it handed on; a read failure is
  // answered as next_physical_line answers it.
  Result<uint64_t> take_plain_lines(PlainLineSink& sink);

  // The bodies of the next `rows` non-empty lines (fewer only at the end of
  // the text, the last line taken as the line-at-a-time road takes it), for
  // options under which plain_lines holds, when the window holds the whole
  // text and the terminator is the default one or a single byte. Line ends
  // are found and bodies copied over up to `workers` threads of the call,
  // all joined before it returns. Takes nothing (0 rows) when any of that
  // does not hold, or when the bodies it would take are not all valid UTF-8
  // or would not fit a string column: take_plain_lines then judges them.
  // With a byte bound the batch closes after the row whose estimate (a sum
  // of `row_bytes` and its body's bytes per row) reaches it.
  Result<GatheredLines> gather_plain_lines(uint64_t rows, uint64_t workers, bool indices,
                                           std::optional<uint64_t> byte_bound, uint64_t row_bytes);

  // Whether a call has failed; framing stops asking once it is set.
  bool failed() const noexcept { return failed_; }
  const options::TextOptions& options() const noexcept { return *options_; }

 private:
  Status refill_window(uint64_t wanted);
  Result<std::optional<PhysicalLine>> fail(Error error, bool finish);

  std::unique_ptr<coding::ByteSource> source_;
  std::shared_ptr<const options::TextOptions> options_;
  std::unique_ptr<SeparatorFinder> finder_;
  // What gather_plain_lines keeps from call to call: its scan buffers and
  // the bytes per line it met.
  struct GatherState;
  std::shared_ptr<GatherState> gather_;
  TextWindowPtr window_;
  uint64_t start_ = 0;
  uint64_t end_ = 0;
  uint64_t line_index_ = 0;
  bool exhausted_ = false;
  bool finished_ = false;
  bool failed_ = false;
  bool continuation_ = false;
  bool decide_headers_ = false;
};

}  // namespace kestrum::text
