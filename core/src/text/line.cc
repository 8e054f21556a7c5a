/*
 * Turns framed records or raw bytes into text lines with a UTF-8 body, and derives their captures,
 * entries and event columns when asked. Captures and entries are worked out at first use and
 * stored in the line even through a const reference, so reading a line can write to it.
 * EventDeriver builds its columns on each other: state, seqnum, prevuuid, crosscode and body give
 * currhashcode, and that hash with the time, seqnum and crosshashcode gives curruuid. An
 * unreadable capture is reported beside a fallback or an empty value, so identities can still be
 * formed.
 */
#include "kestrum/text/line.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "kestrum/charset/charset.h"
#include "kestrum/digest/digest.h"
#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/hash/xxh3.h"
#include "kestrum/security_code/order_codes.h"
#include "kestrum/temporal/text.h"
#include "kestrum/timezone/builtin.h"
#include "kestrum/txhash/uuid.h"
#include "kestrum/xxhash/state.h"

namespace kestrum::text {
namespace {

using datatype::DataType;
using datatype::DataTypeKindTag;
using datatype::TimeUnit;

// Stands in for a state that is neither stated nor captured, or whose capture does not read; it
// also goes into the line's hash.
constexpr std::string_view kUnknownState = "00UNKNOWN";
// The position here is the `which` of EventDeriver::clock, and each name serves both as the
// capture field looked up and as the column named in a failure.
constexpr std::array<std::string_view, 6> kClockNames = {"creaunix", "execunix", "recdunix",
                                                          "exprtime", "prevunix", "snapunix"};

// The length of the valid UTF-8 sequence at the front of `p`, or 0.
std::size_t utf8_sequence(const unsigned char* p, std::size_t n) noexcept {
  // The first byte is read without a test, so `n` must be at least 1.
  const unsigned c = p[0];
  if (c < 0x80) return 1;
  // Continuation bytes cannot lead, C0 and C1 would only start overlong forms, and leads above F4
  // lie past U+10FFFF.
  if (c < 0xC2 || c > 0xF4) return 0;
  auto cont = [&](std::size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  if (c < 0xE0) return cont(1) ? 2 : 0;
  if (!cont(1) || !cont(2)) return 0;
  if (c < 0xF0) {
    // Under E0 a second byte below A0 is an overlong form; under ED one from A0 up is a surrogate.
    if (c == 0xE0 && p[1] < 0xA0) return 0;
    if (c == 0xED && p[1] >= 0xA0) return 0;
    return 3;
  }
  if (!cont(3)) return 0;
  // The same kind of edges for four bytes: a second byte below 90 under F0 is overlong, and one
  // from 90 up under F4 lies past U+10FFFF.
  if (c == 0xF0 && p[1] < 0x90) return 0;
  if (c == 0xF4 && p[1] >= 0x90) return 0;
  return 4;
}

// Writes at most three bytes, so `c` must not exceed U+FFFF. The euro sign U+20AC becomes E2 82
// AC.
void append_scalar(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The quoted preview of refused text: at most 64 bytes.
std::string preview(std::string_view text) { return quoted_preview(text, 64); }

int64_t units_per_second(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Second: return 1;
    case TimeUnit::Millisecond: return 1000;
    case TimeUnit::Microsecond: return 1000000;
    case TimeUnit::Nanosecond: return 1000000000;
    default: return 0;
  }
}

Error conversion_error(std::string_view reason) {
  return Error::invalid_record(Text::from_static("$"), Text::copy_unchecked(reason));
}

// Whole-text signed readers: an optional sign, nothing around the number.
template <class T>
std::optional<T> read_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || (text.front() == '-' && text.size() > 1 && text[1] == '+')) return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first byte it cannot use, so "12x" is caught by comparing the end; a
  // number out of range is caught by the error code.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// ---- Text of a body ------------------------------------------------------------

uint64_t append_lenient_utf8(std::string_view raw, std::string& out) {
  uint64_t decoded = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  const std::size_t n = raw.size();
  std::size_t i = 0;
  while (i < n) {
    // Valid stretches are copied whole and only the byte that breaks one is decoded as
    // windows-1252. For 63 61 66 E9 20 the run is "caf", E9 has no continuation byte after it and
    // becomes C3 A9, and a new run starts at the space. Each round consumes at least one byte or
    // ends the loop.
    std::size_t run = i;
    while (run < n) {
      const std::size_t length = utf8_sequence(p + run, n - run);
      if (length == 0) break;
      run += length;
    }
    out.append(raw.data() + i, run - i);
    i = run;
    if (i == n) break;
    const uint8_t byte = p[i];
    // A byte the charset leaves unmapped keeps its own number as code point, so no byte is lost.
    append_scalar(charset::windows_1252_char(byte).value_or(static_cast<char32_t>(byte)), out);
    ++decoded;
    ++i;
  }
  return decoded;
}

DecodedText body_text_run(LineBody raw) {
  if (is_valid_utf8(raw.bytes())) return DecodedText{std::move(raw), 0};
  std::string text;
  text.reserve(raw.size() + 16);
  const uint64_t decoded = append_lenient_utf8(raw.bytes(), text);
  return DecodedText{LineBody::owned(std::move(text)), decoded};
}

// Leaves the captures unset, so ensure_line_captures matches the row header against the decoded
// body later.
Result<TextLine> new_text_line(uint64_t index, LineBody raw, std::shared_ptr<const options::TextOptions> options) {
  if (raw.size() == 0) {
    return Error::invalid_record(Text::copy_unchecked("$[" + std::to_string(index) + "].body"),
                                 Text::from_static("expected a line body, got an empty one"));
  }
  DecodedText text = body_text_run(std::move(raw));
  TextLine line;
  line.index = index;
  line.body = std::move(text.text);
  line.decoded_byte_size = text.decoded_byte_size;
  line.options = std::move(options);
  return line;
}

TextLine text_line_from_record(LogicalRecord record, std::shared_ptr<const options::TextOptions> options,
                               LineSourcePtr source, std::optional<int64_t> handle_mtime) {
  TextLine line;
  line.index = record.first_line_index;
  line.dropped_byte_size = record.dropped_byte_size;
  line.handle_mtime = handle_mtime;
  line.source = std::move(source);
  line.options = std::move(options);
  line.captures_stated = record.captures.has_value();
  if (is_valid_utf8(record.text.bytes())) {
    line.body = std::move(record.text);
    if (record.captures) {
      line.header_end = record.header_length;
      line.capture_ranges = std::move(record.captures);
    }
    return line;
  }
  // The captures are decoded one by one from the bytes they were found in.
  if (record.captures) {
    // Decoding lengthens the text, so ranges measured in the raw bytes no longer fit the body.
    // line_capture then takes the text from `decoded_captures`, and the ranges only tell which
    // captures are present.
    line.captures_decoded = true;
    line.capture_ranges = std::move(record.captures);
    line.decoded_captures.reserve(line.capture_ranges->size());
    const std::string_view raw = record.text.bytes();
    for (const std::optional<CaptureRange>& range : *line.capture_ranges) {
      if (!range) {
        line.decoded_captures.emplace_back();
        continue;
      }
      std::string text;
      append_lenient_utf8(raw.substr(range->start, range->end - range->start), text);
      line.decoded_captures.emplace_back(std::move(text));
    }
    std::string header;
    append_lenient_utf8(raw.substr(0, record.header_length), header);
    // The header's end is measured again after decoding: a raw header of 10 bytes with one stray
    // E9 ends at 11 in the body.
    line.header_end = header.size();
  }
  // `raw` is a view of this text, so the move must come after the last use of it.
  DecodedText text = body_text_run(std::move(record.text));
  line.body = std::move(text.text);
  line.decoded_byte_size = text.decoded_byte_size;
  return line;
}

void ensure_line_captures(const TextLine& line) {
  if (line.capture_ranges) return;
  if (!line.options || !line.options->rowheader) {
    line.capture_ranges.emplace();
    return;
  }
  const options::TextOptions& o = *line.options;
  const std::string_view body = line.body.bytes();
  std::optional<RowHeaderMatch> match = row_header_captures(*o.rowheader, body, body.size());
  if (!match) {
    // One empty slot per capture field, so a slot number stays in range and reads as none.
    line.capture_ranges.emplace(o.capture_fields.size());
    return;
  }
  line.header_end = match->end;
  line.capture_ranges = std::move(match->captures);
}

void set_line_captures(TextLine& line, std::vector<std::optional<std::string>> captures) {
  std::vector<std::optional<CaptureRange>> ranges;
  ranges.reserve(captures.size());
  for (const std::optional<std::string>& capture : captures) {
    // The range is a placeholder whose presence marks a capture; its text comes from
    // `decoded_captures`.
    ranges.push_back(capture ? std::optional<CaptureRange>(CaptureRange{}) : std::nullopt);
  }
  line.capture_ranges = std::move(ranges);
  line.decoded_captures = std::move(captures);
  line.captures_decoded = true;
  line.captures_stated = true;
  // These captures were handed in rather than found in the body, so no part of the body counts as
  // header.
  line.header_end = 0;
}

void set_line_index(TextLine& line, uint64_t index) {
  line.index = index;
  // A stated uuid belongs to the line's former place; once cleared, both are derived again when
  // asked for.
  line.stated_curruuid.reset();
  line.stated_crossuuid.reset();
}

const std::optional<TextEntries>& line_entries(const TextLine& line) {
  // The outer optional tells whether the entries are known, the inner one whether the line has
  // any.
  if (line.stated_entries) return *line.stated_entries;
  if (!line.derived_entries) {
    // The body on a page of its own, which the entries share; a body past
    // 4 GiB cannot be cut into 32-bit windows and carries no entries.
    Result<BodyBytes> body = BodyBytes::copy_of(line.body.bytes());
    // None is stored as well, so a body that cannot be copied or holds no fields is not split a
    // second time.
    line.derived_entries.emplace(body ? read_line_entries(*body) : std::nullopt);
  }
  return *line.derived_entries;
}

TextEntries& state_line_entries(TextLine& line) {
  if (!line.stated_entries) {
    (void)line_entries(line);
    // What was derived becomes the stated list, so edits build on it. Moving from an optional
    // leaves it engaged, hence the reset.
    line.stated_entries = std::move(line.derived_entries);
    line.derived_entries.reset();
  }
  // A line without fields gets an empty list here, so the caller has a list to add to.
  if (!*line.stated_entries) line.stated_entries->emplace();
  return **line.stated_entries;
}

Result<const TextEntry*> line_entry_by_path(const TextLine& line, const expression::FieldPath& path) {
  const std::optional<TextEntries>& entries = line_entries(line);
  if (!entries) return entries_missing_error(path);
  return entry_by_path(*entries, path);
}

const TextEntry* get_line_entry(const TextLine& line, const expression::FieldPath& path) {
  const std::optional<TextEntries>& entries = line_entries(line);
  return entries ? find_entry_by_path(*entries, path) : nullptr;
}

std::optional<TextEntry> remove_line_entry(TextLine& line, const expression::FieldPath& path) {
  // Asked first so that a removal does not give a line without entries an empty stated list.
  if (!line_entries(line)) return std::nullopt;
  return remove_entry_by_path(state_line_entries(line), path);
}

// The view points into the line's body or its decoded captures and lasts no longer than they do.
std::optional<std::string_view> line_capture(const TextLine& line, uint64_t slot) {
  ensure_line_captures(line);
  if (!line.capture_ranges || slot >= line.capture_ranges->size()) return std::nullopt;
  const std::optional<CaptureRange>& range = (*line.capture_ranges)[slot];
  if (!range) return std::nullopt;
  if (line.captures_decoded) {
    const std::optional<std::string>& text = line.decoded_captures[slot];
    if (!text) return std::nullopt;
    return std::string_view(*text);
  }
  return line.body.bytes().substr(range->start, range->end - range->start);
}

Error line_error(const TextLine& line, std::string_view column, std::string_view detail) {
  static const std::optional<Text> kNone;
  return line_column_error(line.index, line.source ? line.source->location : kNone, column, detail);
}

Error line_failure_error(const TextLine& line, const DerivedFailure& failure) {
  return line_error(line, failure.column.view(), failure.detail.view());
}

// ---- Capture values ---------------------------------------------------------------

CaptureParser::CaptureParser(DataType dtype, std::optional<timezone::Timezone> override_zone)
    : dtype_(std::move(dtype)), override_zone_(override_zone) {
  if (dtype_.is_temporal()) temporal_ = std::make_shared<const temporal::TemporalTextReader>(dtype_);
}

std::expected<CaptureValue, std::string> CaptureParser::parse(std::string_view text) const {
  using Kind = CaptureValue::Kind;
  auto refuse = [&]() {
    std::string detail = "expected a value of inferred datatype ";
    detail.append(dtype_.to_string());
    detail.append(", got ");
    detail.append(preview(text));
    return std::unexpected(std::move(detail));
  };
  CaptureValue value;
  const DataTypeKindTag tag = dtype_.tag();
  switch (tag) {
    case DataTypeKindTag::Boolean:
      if (text == "true" || text == "false") {
        value.kind = Kind::Boolean;
        value.boolean = text == "true";
        return value;
      }
      return refuse();
    case DataTypeKindTag::Int64: {
      std::optional<int64_t> n = read_number<int64_t>(text);
      if (!n) return refuse();
      value.kind = Kind::Int64;
      value.integer = *n;
      return value;
    }
    case DataTypeKindTag::Float64: {
      std::optional<double> x = read_number<double>(text);
      // from_chars also reads "inf" and "nan", which are refused here.
      if (!x || !std::isfinite(*x)) return refuse();
      value.kind = Kind::Float64;
      value.real = *x;
      return value;
    }
    case DataTypeKindTag::Date32:
    case DataTypeKindTag::Time32:
    case DataTypeKindTag::Time64: {
      Result<temporal::TemporalValue> read = static_cast<const temporal::TemporalTextReader*>(temporal_.get())->read(text);
      if (!read) return refuse();
      value.kind = Kind::Temporal;
      value.integer = read->count;
      return value;
    }
    case DataTypeKindTag::DateTime64: {
      const auto& reader = *static_cast<const temporal::TemporalTextReader*>(temporal_.get());
      const timezone::Timezone zone(dtype_.timezone());
      // The text is first read as the datatype's own reader takes it. Only if that fails is it
      // read as a datetime without a zone and converted, so the override zone has no effect on a
      // text the reader accepts.
      Result<temporal::TemporalValue> read = reader.read(text);
      value.kind = Kind::Temporal;
      if (read) {
        value.integer = read->count;
        return value;
      }
      if (zone.is_naive()) return refuse();
      Result<temporal::CountReading> naive = temporal::parse_naive_datetime_text(text);
      if (!naive) return refuse();
      // The override comes before the datatype's zone: 12:00 under an override of +02:00 becomes
      // 10:00 UTC.
      Result<int64_t> utc = local_to_utc(naive->count, naive->unit, override_zone_.value_or(zone));
      if (!utc) return refuse();
      std::optional<int64_t> count = rescale_time_unit(*utc, naive->unit, dtype_.unit());
      if (!count) return refuse();
      value.integer = *count;
      return value;
    }
    default:
      break;
  }
  if (dtype_.is_string()) {
    value.kind = Kind::Text;
    value.text = text;
    return value;
  }
  return std::unexpected("autotype produced unsupported datatype " + dtype_.to_string());
}

Result<int64_t> local_to_utc(int64_t value, TimeUnit unit, timezone::Timezone zone) {
  const int64_t per_second = units_per_second(unit);
  if (per_second == 0) return conversion_error("expected a time unit of seconds or finer for a local datetime");
  int64_t seconds = value / per_second;
  int64_t remainder = value % per_second;
  // Division rounds toward zero, so a negative rest is turned into a floor: -1 ms gives 0 and -1,
  // then second -1 and remainder 999. The zone lookup needs the second the time lies in, and -1 *
  // 1000 + 999 gives -1 back.
  if (remainder < 0) {
    remainder += per_second;
    --seconds;
  }
  int64_t offset = 0;
  if (zone.is_utc()) {
    offset = 0;
  } else if (std::optional<int32_t> minutes = zone.fixed_offset_minutes()) {
    offset = int64_t{*minutes} * 60;
  } else if (const timezone::BuiltinZone* builtin = zone.builtin()) {
    // Two passes resolve the local time against the zone's adjustment.
    const int64_t standard = builtin->standard_offset;
    // The offset depends on the UTC instant being sought, so the standard offset gives a first
    // guess and its answer a second. With 3600 as standard, 7200 in summer and a change back at
    // 01:00 UTC, the repeated local 02:30 is looked up at 01:30 UTC twice and resolves to 3600,
    // the later of its two readings.
    KS_ASSIGN_OR_RETURN(int32_t first, timezone::offset_at(zone, seconds - standard));
    KS_ASSIGN_OR_RETURN(int32_t second, timezone::offset_at(zone, seconds - first));
    offset = second;
  } else {
    return timezone::missing_rules_error(zone);
  }
  int64_t shifted = 0;
  int64_t scaled = 0;
  int64_t answer = 0;
  // Each step is checked, since seconds scaled to nanoseconds leave i64 for dates beyond the year
  // 2262.
  if (__builtin_sub_overflow(seconds, offset, &shifted) || __builtin_mul_overflow(shifted, per_second, &scaled) ||
      __builtin_add_overflow(scaled, remainder, &answer)) {
    return conversion_error("expected a local datetime whose UTC count fits i64");
  }
  return answer;
}

std::optional<int64_t> rescale_time_unit(int64_t value, TimeUnit from, TimeUnit into) {
  const int64_t a = units_per_second(from);
  const int64_t b = units_per_second(into);
  if (a == 0 || b == 0) return std::nullopt;
  // Nanoseconds per unit of each side.
  const __int128 nanos = static_cast<__int128>(value) * (1000000000 / a);
  const __int128 per = 1000000000 / b;
  // No rounding: 2000 ms become 2 s, while 1500 ms give none. The 128-bit product cannot overflow,
  // so the range needs a test only on the result.
  if (nanos % per != 0) return std::nullopt;
  const __int128 out = nanos / per;
  if (out < std::numeric_limits<int64_t>::min() || out > std::numeric_limits<int64_t>::max()) return std::nullopt;
  return static_cast<int64_t>(out);
}

// ---- Event columns --------------------------------------------------------------------

EventSlots event_slots(const options::TextOptions& options) {
  EventSlots slots;
  // The first field of a name wins, and its position is the slot that line_capture takes.
  auto first = [&](std::string_view name) -> std::optional<uint64_t> {
    for (std::size_t i = 0; i < options.capture_fields.size(); ++i) {
      if (options.capture_fields[i].name() == name) return i;
    }
    return std::nullopt;
  };
  slots.mtime = first("mtime");
  for (std::size_t i = 0; i < kClockNames.size(); ++i) slots.clocks[i] = first(kClockNames[i]);
  slots.state = first("state");
  slots.prevuuid = first("prevuuid");
  return slots;
}

namespace {
DataType instant_datatype() {
  static const DataType t = datatype::datetime64_datatype(TimeUnit::Nanosecond, timezone::UTC.id()).value();
  return t;
}
}  // namespace

// Keeps a pointer to the options, so they must outlive the deriver. Their timezone becomes the
// override zone for captured instants that carry none.
EventDeriver::EventDeriver(const options::TextOptions& options)
    : options_(&options), slots_(event_slots(options)), instant_(instant_datatype(), options.timezone) {}

Derived<std::optional<int64_t>> EventDeriver::capture_instant(const TextLine& line, std::optional<uint64_t> slot,
                                                              std::string_view column) const {
  Derived<std::optional<int64_t>> out;
  // A missing slot or capture is no failure, only none; a text that does not read gives a failure
  // and no value.
  if (!slot) return out;
  std::optional<std::string_view> text = line_capture(line, *slot);
  if (!text) return out;
  std::expected<CaptureValue, std::string> value = instant_.parse(*text);
  if (!value) {
    out.failure = DerivedFailure{Text::copy_unchecked(column), Text::copy_unchecked(value.error())};
    return out;
  }
  if (value->kind == CaptureValue::Kind::Temporal) out.value = value->integer;
  return out;
}

Derived<std::optional<int64_t>> EventDeriver::mtime(const TextLine& line) const {
  Derived<std::optional<int64_t>> out = capture_instant(line, slots_.mtime, "mtime");
  // The handle's time fills in for a failed capture too; the failure stays beside it for callers
  // that want to refuse.
  if (!out.value) out.value = line.handle_mtime;
  return out;
}

Result<int64_t> EventDeriver::currunix(const TextLine& line) const {
  if (line.stated_mtime) return *line.stated_mtime;
  Derived<std::optional<int64_t>> derived = mtime(line);
  if (options_->parse_mtime && derived.failure) return line_failure_error(line, *derived.failure);
  return derived.value.value_or(0);
}

// Feeds curruuid, so an unreadable time does not cost the line its identity; the handle's time or
// 0 is used instead.
int64_t EventDeriver::currunix_lenient(const TextLine& line) const {
  if (line.stated_mtime) return *line.stated_mtime;
  return mtime(line).value.value_or(0);
}

Derived<std::optional<int64_t>> EventDeriver::clock(const TextLine& line, std::size_t which) const {
  return capture_instant(line, slots_.clocks[which], kClockNames[which]);
}

Derived<uint64_t> EventDeriver::seqnum(const TextLine& line) const {
  Derived<uint64_t> out;
  if (line.stated_seqnum) {
    out.value = *line.stated_seqnum;
    return out;
  }
  // Set before the checks, so a failed count still leaves the index for currhashcode to hash.
  // Index 5 with start 10 gives 15; index 0 with start -3 fails and keeps 0.
  out.value = line.index;
  if (!options_->start_rownum) return out;
  const int64_t start = *options_->start_rownum;
  int64_t sum = 0;
  // The index is tested first because casting one above i64::MAX would turn it negative.
  if (line.index > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
      __builtin_add_overflow(static_cast<int64_t>(line.index), start, &sum)) {
    out.failure = DerivedFailure{Text::from_static("seqnum"), Text::from_static("text row number exceeds i64::MAX")};
    return out;
  }
  if (sum < 0) {
    out.failure = DerivedFailure{Text::from_static("seqnum"),
                                 Text::copy_unchecked("expected a row number a count can hold, got " + std::to_string(sum))};
    return out;
  }
  out.value = static_cast<uint64_t>(sum);
  return out;
}

Derived<std::string_view> EventDeriver::state(const TextLine& line) const {
  Derived<std::string_view> out;
  if (line.stated_state) {
    out.value = line.stated_state->view();
    return out;
  }
  out.value = kUnknownState;
  if (!slots_.state) return out;
  std::optional<std::string_view> text = line_capture(line, *slots_.state);
  if (!text) return out;
  Result<std::string_view> code = security_code::parse_state(*text);
  if (!code) {
    out.failure = DerivedFailure{Text::from_static("state"), Text::copy_unchecked(code.error().message())};
    return out;
  }
  out.value = *code;
  return out;
}

Derived<std::optional<uuid::UuidBytes>> EventDeriver::prevuuid(const TextLine& line) const {
  Derived<std::optional<uuid::UuidBytes>> out;
  if (line.stated_prevuuid) {
    out.value = *line.stated_prevuuid;
    return out;
  }
  if (!slots_.prevuuid) return out;
  std::optional<std::string_view> text = line_capture(line, *slots_.prevuuid);
  if (!text) return out;
  Result<uuid::UuidBytes> parsed = uuid::parse_uuid(*text);
  if (!parsed) {
    out.failure = DerivedFailure{Text::from_static("prevuuid"), Text::copy_unchecked(parsed.error().message())};
    return out;
  }
  out.value = *parsed;
  return out;
}

std::optional<std::string_view> EventDeriver::crosscode(const TextLine& line) const {
  std::optional<std::string_view> code;
  // A line with a source takes the code from there alone; the stated code is read only when there
  // is no source.
  if (line.source) {
    if (const std::optional<Text>& uri = line.source->sourceuri()) code = uri->view();
  } else if (line.stated_crosscode) {
    code = line.stated_crosscode->view();
  }
  if (code && code->empty()) return std::nullopt;
  return code;
}

uint64_t EventDeriver::crosshashcode(const TextLine& line) const {
  if (line.stated_crosshashcode) return *line.stated_crosshashcode;
  // The last source's hash is remembered, so a run of lines from one source hashes its uri once.
  // This const method therefore changes the deriver.
  if (line.source && line.source == hashed_source_) return source_hash_;
  std::optional<std::string_view> code = crosscode(line);
  if (line.source) {
    hashed_source_ = line.source;
    // 0 stands for no code, and crossuuid then falls back to the line's own uuid.
    source_hash_ = code ? xxhash::xxh3_64(*code) : 0;
    return source_hash_;
  }
  return code ? xxhash::xxh3_64(*code) : 0;
}

uint64_t EventDeriver::hash_statement(std::optional<std::string_view> crosscode, std::string_view state,
                                      uint64_t seqnum, const std::optional<uuid::UuidBytes>& prevuuid,
                                      std::string_view body) {
  static constexpr char kZero[1] = {0};
  const std::string_view zero(kZero, 1);
  // Labels, order and zero bytes are all part of the identity: altering them changes the hashes
  // that come out. The zero bytes mark where a field ends, and an absent crosscode or prevuuid
  // leaves out its label too, so absence differs from an empty value.
  xxhash::Xxh3State hash;
  if (crosscode) {
    hash.write("crosscode");
    hash.write(zero);
    hash.write(*crosscode);
    hash.write(zero);
  }
  hash.write("state");
  hash.write(zero);
  hash.write(state);
  hash.write(zero);
  hash.write("seqnum");
  hash.write(zero);
  char number[8];
  // Lowest byte first on every platform, so 258 is written as 02 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) number[i] = static_cast<char>(seqnum >> (8 * i));
  hash.write(std::string_view(number, 8));
  hash.write(zero);
  if (prevuuid) {
    hash.write("prevuuid");
    hash.write(zero);
    hash.write(std::string_view(reinterpret_cast<const char*>(prevuuid->data()), prevuuid->size()));
    hash.write(zero);
  }
  hash.write(body);
  return hash.finish64();
}

Result<uint64_t> EventDeriver::currhashcode(const TextLine& line) const {
  if (line.stated_currhashcode) return *line.stated_currhashcode;
  // A state that does not read hashes as unknown: the identity of a line
  // never fails because one of its captures does (the state column does).
  Derived<std::string_view> st = state(line);
  Derived<std::optional<uuid::UuidBytes>> prev = prevuuid(line);
  // An unreadable prevuuid hashes as absent, and a failed seqnum as the line's index.
  return hash_statement(crosscode(line), st.value, seqnum(line).value, prev.failure ? std::nullopt : prev.value,
                        line.body.bytes());
}

uuid::UuidBytes EventDeriver::project_curruuid(int64_t currunix, uint64_t currhashcode, uint64_t seqnum,
                                               uint64_t crosshashcode) {
  txhash::TxHash value{digest::digest_from_int(digest::DigestAlgorithm::Xxh3_64, currhashcode), currunix,
                       TimeUnit::Nanosecond};
  // A time before 1970 gives the all-zero uuid, as does a projection that fails.
  if (currunix < 0) return uuid::UuidBytes{};
  Result<uuid::UuidBytes> projected = txhash::txhash_to_uuid_v7(value, seqnum, crosshashcode);
  return projected ? *projected : uuid::UuidBytes{};
}

uuid::UuidBytes EventDeriver::cross_uuid_of(uint64_t crosshashcode, const uuid::UuidBytes& curruuid) {
  if (crosshashcode == 0) return curruuid;
  // Version 8 sits in the high half; the low half carries the variant bits 10 and the lower 62
  // bits of the hash. Hash 1 gives 00000000-0000-8000-8000-000000000001.
  const uint64_t high = 0x0000000000008000ULL;
  const uint64_t low = (crosshashcode & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;
  uuid::UuidBytes out{};
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<uint8_t>(high >> (8 * (7 - i)));
    out[8 + i] = static_cast<uint8_t>(low >> (8 * (7 - i)));
  }
  return out;
}

Result<uuid::UuidBytes> EventDeriver::curruuid(const TextLine& line) const {
  if (line.stated_curruuid) return *line.stated_curruuid;
  KS_ASSIGN_OR_RETURN(uint64_t hash, currhashcode(line));
  return project_curruuid(currunix_lenient(line), hash, seqnum(line).value, crosshashcode(line));
}

Result<uuid::UuidBytes> EventDeriver::crossuuid(const TextLine& line) const {
  if (line.stated_crossuuid) return *line.stated_crossuuid;
  const uint64_t h = crosshashcode(line);
  // Lines with the same crosshashcode share this uuid, whatever their own hash; the empty argument
  // goes unread because `h` is not 0.
  if (h != 0) return cross_uuid_of(h, uuid::UuidBytes{});
  return curruuid(line);
}

}  // namespace kestrum::text
