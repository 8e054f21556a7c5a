#pragma once
// Text lines: one logical record as UTF-8 text with where it was read from,
// its row-header captures and the event columns derived from it.
//
// A body that is valid UTF-8 stays a slice of the read window; any other
// byte is decoded as windows-1252 (the five bytes that page leaves unassigned
// become the code point of the same value), so decoding never fails. Event
// columns are derived from the stated values, else from the captures and the
// body; a derivation that fails is reported by the column that asks for it.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/error.h"
#include "kestrum/options/record_options.h"
#include "kestrum/temporal/arithmetic.h"
#include "kestrum/text/entry.h"
#include "kestrum/text/framing.h"
#include "kestrum/text/lines.h"
#include "kestrum/timezone/timezone.h"
#include "kestrum/uuid/uuid.h"

namespace kestrum::text {

// Where lines were read from: display texts of the name and the location
// (at least one is present). Errors name the location.
struct LineSource {
  std::optional<Text> name;
  std::optional<Text> location;
  // The name when present, else the location.
  const std::optional<Text>& sourceuri() const noexcept { return name ? name : location; }
};
using LineSourcePtr = std::shared_ptr<const LineSource>;

// The bytes as UTF-8 text and the count of bytes that had to be decoded.
struct DecodedText {
  LineBody text;
  uint64_t decoded_byte_size = 0;
};
// `raw` as it is when it is UTF-8, else decoded byte by byte where it is not.
DecodedText body_text_run(LineBody raw);
// Appends `raw` decoded the same way; answers the count of decoded bytes.
uint64_t append_lenient_utf8(std::string_view raw, std::string& out);

struct DerivedFailure {
  Text column;
  Text detail;
};

template <class T>
struct Derived {
  T value{};
  std::optional<DerivedFailure> failure;
};

// A stated value that may be stated as none.
template <class T>
using Stated = std::optional<std::optional<T>>;

struct TextLine {
  // The physical line the record starts at, from 0.
  uint64_t index = 0;
  // The record's text, header included, as UTF-8.
  LineBody body;
  // Where the row-header match ended in the body (0 without a match).
  // Found with the captures, on the first ask of either.
  mutable uint64_t header_end = 0;
  uint64_t decoded_byte_size = 0;
  std::optional<uint64_t> dropped_byte_size;
  std::optional<int64_t> handle_mtime;
  LineSourcePtr source;
  std::shared_ptr<const options::TextOptions> options;

  // Stated values; absent ones are derived.
  std::optional<uuid::UuidBytes> stated_curruuid;
  std::optional<uuid::UuidBytes> stated_crossuuid;
  Stated<uuid::UuidBytes> stated_prevuuid;
  std::optional<uint64_t> stated_currhashcode;
  std::optional<uint64_t> stated_crosshashcode;
  std::optional<int64_t> stated_mtime;
  std::optional<uint64_t> stated_seqnum;
  std::optional<Text> stated_crosscode;
  std::optional<Text> stated_state;
  std::optional<std::vector<uuid::UuidBytes>> stated_srcuuids;

  // The captures: none until found. Ranges index the body, except when the
  // body was decoded after the captures were found: each capture is then
  // decoded text of its own.
  mutable std::optional<std::vector<std::optional<CaptureRange>>> capture_ranges;
  std::vector<std::optional<std::string>> decoded_captures;
  bool captures_decoded = false;
  // Whether the captures were stated (by framing or a caller) rather than
  // found in the body on an ask.
  bool captures_stated = false;

  // The entries: stated (as none, or a tree), else read from the body on
  // the first ask and kept. One thread at a time.
  Stated<TextEntries> stated_entries;
  mutable Stated<TextEntries> derived_entries;
};

// A line of `raw` at `index`: an empty body is refused at "$[index].body".
Result<TextLine> new_text_line(uint64_t index, LineBody raw, std::shared_ptr<const options::TextOptions> options);

// The line of a framed record, with the captures framing found (decoded with
// the body when it was not UTF-8).
TextLine text_line_from_record(LogicalRecord record, std::shared_ptr<const options::TextOptions> options,
                               LineSourcePtr source, std::optional<int64_t> handle_mtime);

// Finds the captures in the body when none were found yet (one search of the
// row header over the whole body). One thread at a time, as the entries.
void ensure_line_captures(const TextLine& line);

// The text of capture slot `slot` (the captures found first): none for a
// slot out of range, absent, or on a line whose row header did not match.
// Whatever asks first, every reader of a line sees the same captures.
std::optional<std::string_view> line_capture(const TextLine& line, uint64_t slot);

// States the captures (texts or absent slots), replacing what the row
// header would give.
void set_line_captures(TextLine& line, std::vector<std::optional<std::string>> captures);

// Sets the physical line number; the identities derived from it are derived
// again (a stated curruuid or crossuuid is dropped).
void set_line_index(TextLine& line, uint64_t index);

// The line's entries: the stated ones, else those of its body (read once).
const std::optional<TextEntries>& line_entries(const TextLine& line);
// Makes the entries stated (an empty tree when the body carries none) and
// answers them for a change.
TextEntries& state_line_entries(TextLine& line);
// The entry at `path`; a line carrying no entries and a path reaching none
// are refused.
Result<const TextEntry*> line_entry_by_path(const TextLine& line, const expression::FieldPath& path);
const TextEntry* get_line_entry(const TextLine& line, const expression::FieldPath& path);
// Takes out the entry at `path` (the entries stated first when the line
// carries some); none when it reaches nothing.
std::optional<TextEntry> remove_line_entry(TextLine& line, const expression::FieldPath& path);

// The one total order of lines: the index, the source, the handle mtime,
// the body and its sizes, then the stated values (absent before present,
// not stated before stated none before a value), then the options. Derived
// values take no part.
int compare_text_lines(const TextLine& a, const TextLine& b);


// The line's error at `column`, reported by physical line and location.
Error line_error(const TextLine& line, std::string_view column, std::string_view detail);
Error line_failure_error(const TextLine& line, const DerivedFailure& failure);

// ---- Capture values -----------------------------------------------------------

struct CaptureValue {
  enum class Kind : uint8_t { Boolean, Int64, Float64, Temporal, Text };
  Kind kind = Kind::Text;
  bool boolean = false;
  int64_t integer = 0;  // Int64, and the count of a Temporal
  double real = 0;
  std::string_view text;
};

// Reads capture text at `dtype`. `override_zone` stands in for the column's
// zone for a datetime written without an offset. A refusal is the detail.
class CaptureParser {
 public:
  CaptureParser(datatype::DataType dtype, std::optional<timezone::Timezone> override_zone);
  std::expected<CaptureValue, std::string> parse(std::string_view text) const;
  const datatype::DataType& dtype() const noexcept { return dtype_; }

 private:
  datatype::DataType dtype_;
  std::optional<timezone::Timezone> override_zone_;
  std::shared_ptr<const void> temporal_;  // the temporal text reader of dtype_
};

// A wall-clock count in `unit` read in `zone` as the UTC count in that unit;
// zones without rules and overflows are refused.
Result<int64_t> local_to_utc(int64_t value, datatype::TimeUnit unit, timezone::Timezone zone);
// The count restated exactly in `into`; none when inexact or out of range.
std::optional<int64_t> rescale_time_unit(int64_t value, datatype::TimeUnit from, datatype::TimeUnit into);

// ---- Event columns ---------------------------------------------------------------

// The capture slots the event columns read, found once per read: the first
// capture field of each name.
struct EventSlots {
  std::optional<uint64_t> mtime;
  std::optional<uint64_t> clocks[6];  // creaunix, execunix, recdunix, exprtime, prevunix, snapunix
  std::optional<uint64_t> state;
  std::optional<uint64_t> prevuuid;
};
EventSlots event_slots(const options::TextOptions& options);

// The derivations of one read share one instant parser.
class EventDeriver {
 public:
  explicit EventDeriver(const options::TextOptions& options);

  // The "mtime" capture's instant, else the handle mtime (a failure kept).
  Derived<std::optional<int64_t>> mtime(const TextLine& line) const;
  // currunix: the stated mtime, else the derived one (failure ignored unless
  // parse_mtime asks for it), else 0.
  Result<int64_t> currunix(const TextLine& line) const;
  int64_t currunix_lenient(const TextLine& line) const;
  // Clock 0..5: creaunix, execunix, recdunix, exprtime, prevunix, snapunix.
  Derived<std::optional<int64_t>> clock(const TextLine& line, std::size_t which) const;
  Derived<uint64_t> seqnum(const TextLine& line) const;
  Derived<std::string_view> state(const TextLine& line) const;
  Derived<std::optional<uuid::UuidBytes>> prevuuid(const TextLine& line) const;
  std::optional<std::string_view> crosscode(const TextLine& line) const;
  uint64_t crosshashcode(const TextLine& line) const;
  // A state or prevuuid that does not read is hashed as the column's
  // fallback (00UNKNOWN, none); the identities never fail on a capture.
  Result<uint64_t> currhashcode(const TextLine& line) const;
  Result<uuid::UuidBytes> curruuid(const TextLine& line) const;
  Result<uuid::UuidBytes> crossuuid(const TextLine& line) const;

  // The pieces hashed by currhashcode, for callers that derived them already.
  static uint64_t hash_statement(std::optional<std::string_view> crosscode, std::string_view state, uint64_t seqnum,
                                 const std::optional<uuid::UuidBytes>& prevuuid, std::string_view body);
  static uuid::UuidBytes project_curruuid(int64_t currunix, uint64_t currhashcode, uint64_t seqnum,
                                          uint64_t crosshashcode);
  static uuid::UuidBytes cross_uuid_of(uint64_t crosshashcode, const uuid::UuidBytes& curruuid);

 private:
  Derived<std::optional<int64_t>> capture_instant(const TextLine& line, std::optional<uint64_t> slot,
                                                  std::string_view column) const;

  const options::TextOptions* options_;
  EventSlots slots_;
  CaptureParser instant_;
  // The lines of one reader share their source: its cross hash is
  // computed once (the source held, so its address names it).
  mutable LineSourcePtr hashed_source_;
  mutable uint64_t source_hash_ = 0;
};

}  // namespace kestrum::text
