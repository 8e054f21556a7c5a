/*
 * Appends the JSON text of one scalar to the caller's buffer. Control starts in write_json_value,
 * which measures the nesting of the whole value first, builds a Layout from the indent option and
 * hands both to write_value. That function writes leaves itself and passes containers to
 * write_children, which calls back into it with the level raised by one. The one Layout goes by
 * reference through the whole recursion and keeps the current indentation, so its open, item,
 * item_end and close calls have to stay paired. A failure returns at once and leaves the text
 * unfinished.
 */
#include "kestrum/wire/json_value.h"

#include <arrow/util/base64.h>
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "kestrum/decimal/decimal.h"
#include "kestrum/error/panic.h"
#include "kestrum/error/try.h"
#include "kestrum/json/writer.h"
#include "kestrum/scalar/views.h"
#include "kestrum/temporal/arithmetic.h"
#include "kestrum/temporal/text.h"
#include "kestrum/timezone/timezone.h"
#include "kestrum/uuid/uuid.h"
#include "kestrum/valuestream/text_forms.h"
#include "kestrum/variant/decode.h"

namespace kestrum::wire {
namespace {

using datatype::TimeUnit;
using scalar::ScalarKind;

// Unsigned, so each use below casts it to int64_t first; without the cast a negative count would
// be converted to unsigned before the division.
constexpr uint64_t kMillisPerDay = 86'400'000;

Error failure(std::string_view reason) { return Error::codec("json", 0, Text::copy_unchecked(reason)); }

// A variant is not a container here: nesting_of takes it for a leaf, and write_value checks the
// level again once the variant is decoded.
bool is_container(ScalarKind k) {
  return scalar::is_serie_kind(k) || scalar::is_mapping_kind(k) || k == ScalarKind::Struct;
}

// The container levels of a value; a leaf is none.
uint64_t nesting_of(const Scalar& root) {
  // An explicit stack takes the place of recursion, so a very deep value cannot exhaust the call
  // stack before it is refused. The level is the number of containers around the value: a list of
  // lists of integers gives 2, a bare integer 0.
  struct Frame {
    const Scalar* value;
    uint64_t level;
  };
  std::vector<Frame> stack{{&root, 0}};
  uint64_t deepest = 0;
  while (!stack.empty()) {
    const Frame f = stack.back();
    stack.pop_back();
    const ScalarKind k = f.value->kind();
    if (!is_container(k)) continue;
    deepest = std::max(deepest, f.level + 1);
    // The walk stops at the first container past the limit, so the result is then limit + 1 and
    // not the real depth. That is enough for the caller, which only compares it with the limit.
    if (deepest > json::kWriterNestingLimit) return deepest;
    if (scalar::is_serie_kind(k)) {
      for (const Scalar& item : f.value->serie_items()) stack.push_back({&item, f.level + 1});
    } else if (k == ScalarKind::Struct) {
      for (const auto& [name, item] : f.value->record_entries()) stack.push_back({&item, f.level + 1});
    } else {
      for (const auto& [key, item] : f.value->mapping_pairs()) {
        // Keys count as well, so a map with too deep a key is refused for its nesting before the
        // rule that keys must be texts is reached.
        stack.push_back({&key, f.level + 1});
        stack.push_back({&item, f.level + 1});
      }
    }
  }
  return deepest;
}

void put_count(std::string& out, int64_t count) { fmt::format_to(std::back_inserter(out), "{}", count); }

// A temporal text when one exists, else the bare count.
void put_text_or_count(std::string& out, const std::optional<Text>& text, int64_t count) {
  // A text is written as a quoted JSON string, a count as a bare number, so a reader can tell the
  // two by the JSON type.
  if (text) {
    json::write_json_string(out, text->view());
  } else {
    put_count(out, count);
  }
}

Status write_temporal(std::string& out, ScalarKind kind, const scalar::TemporalValue& v) {
  const timezone::Timezone zone(v.timezone);
  switch (kind) {
    case ScalarKind::Date32:
      // A date32 count is formatted as a date only when its unit is days; with another unit the
      // bare count is written.
      put_text_or_count(out, v.unit == TimeUnit::Day ? temporal::format_date_text(v.count) : std::nullopt, v.count);
      return {};
    case ScalarKind::Date64: {
      // A count that is no whole number of days is no date64 a reader takes
      // back: refused rather than written as a bare number.
      if (v.unit == TimeUnit::Millisecond && v.count % static_cast<int64_t>(kMillisPerDay) != 0) {
        // For example, 86,400,001 is refused, while -86,400,000 passes with remainder 0 and
        // becomes day -1.
        return failure("date64 must be signed 64-bit whole-day milliseconds");
      }
      std::optional<Text> text;
      if (v.unit == TimeUnit::Millisecond && v.count % static_cast<int64_t>(kMillisPerDay) == 0) {
        const int64_t days = v.count / static_cast<int64_t>(kMillisPerDay);
        // A 64-bit count of milliseconds can hold more days than 32 bits can. Such a value gets no
        // date text and falls back to its bare count, as does a count in another unit.
        if (days >= std::numeric_limits<int32_t>::min() && days <= std::numeric_limits<int32_t>::max()) {
          text = temporal::format_date_text(days);
        }
      }
      put_text_or_count(out, text, v.count);
      return {};
    }
    case ScalarKind::Time32:
    case ScalarKind::Time64:
      if (!zone.is_naive()) return failure("time-of-day cannot carry a timezone; use DateTime64 for a zoned instant");
      {
        // A count outside one day has no time-of-day text, and as a bare
        // number it reads back as no time of day at all: refused.
        std::optional<Text> text = temporal::format_time_text(v.count, v.unit);
        if (!text) {
          // Counts per second, used only to build the message: milliseconds give 86,400 * 1,000 =
          // 86,400,000 as the upper number. A unit not named here counts as seconds.
          const int64_t per_second = v.unit == TimeUnit::Millisecond ? 1'000
                                     : v.unit == TimeUnit::Microsecond ? 1'000'000
                                     : v.unit == TimeUnit::Nanosecond ? 1'000'000'000 : 1;
          return failure(fmt::format("time-of-day value must be in 0..{} for {}", 86'400 * per_second,
                                     temporal::unit_text(v.unit)));
        }
        put_text_or_count(out, text, v.count);
      }
      return {};
    case ScalarKind::DateTime64:
      // The zone takes part only in the text; when no text exists, the bare count is written
      // without it.
      put_text_or_count(out, temporal::format_datetime_text(v.count, v.unit, zone), v.count);
      return {};
    default:  // the two durations
      if (!zone.is_naive()) return failure("duration cannot carry a timezone");
      put_text_or_count(out, temporal::format_duration_text(v.count, v.unit), v.count);
      return {};
  }
}

// The layout of one write: compact (no white space), or pretty with a line
// break and one indent unit per level, ": " between a key and its value. One
// has-value flag serves every level: it tells a closing bracket whether its
// container wrote anything, so an empty one closes on the same line.
struct Layout {
  bool pretty = false;
  std::string_view unit;
  uint64_t level = 0;
  bool has_value = false;

  // Compact output never touches level or has_value; both matter only to the pretty form.
  void open(std::string& out, char bracket) {
    out.push_back(bracket);
    if (!pretty) return;
    ++level;
    has_value = false;
  }
  // Goes before each element and writes the separator and the indentation. The caller keeps track
  // of which element is the first.
  void item(std::string& out, bool first) {
    if (!pretty) {
      if (!first) out.push_back(',');
      return;
    }
    out.append(first ? "\n" : ",\n");
    for (uint64_t i = 0; i < level; ++i) out.append(unit);
  }
  void key_end(std::string& out) { out.append(pretty ? ": " : ":"); }
  // Has to run after the element is written, because a nested container clears the flag when it
  // opens. In a pretty [[]] the inner pair closes as "[]" with the flag false; this call sets it
  // again, so the outer bracket goes on its own line.
  void item_end() { has_value = true; }
  void close(std::string& out, char bracket) {
    if (pretty) {
      // The level drops before the indentation is written, which lines the bracket up with the
      // line that opened the container.
      --level;
      if (has_value) {
        out.push_back('\n');
        for (uint64_t i = 0; i < level; ++i) out.append(unit);
      }
    }
    out.push_back(bracket);
  }
};

void put_array(std::string& out, Layout& layout, std::initializer_list<int64_t> numbers) {
  layout.open(out, '[');
  bool first = true;
  for (int64_t n : numbers) {
    layout.item(out, first);
    first = false;
    put_count(out, n);
    layout.item_end();
  }
  layout.close(out, ']');
}

// The parts have no names in the output; their order alone tells them apart. Year-month is a
// single number, the other two units are arrays that follow the layout of the write, pretty or
// compact.
Status write_interval(std::string& out, const scalar::Interval& v, Layout& layout) {
  switch (v.unit) {
    case TimeUnit::YearMonth:
      put_count(out, v.months);
      return {};
    case TimeUnit::DayTime:
      // The integer division keeps whole milliseconds and cuts toward zero: 1,500,000 nanoseconds
      // are written as 1.
      put_array(out, layout, {v.days, static_cast<int64_t>(v.nanoseconds / 1'000'000)});
      return {};
    case TimeUnit::MonthDayNano:
      put_array(out, layout, {v.months, v.days, static_cast<int64_t>(v.nanoseconds)});
      return {};
    default:
      return failure("invalid interval layout");
  }
}

// The base64 alphabet has no character that JSON must escape, so the quotes are added directly.
void write_base64(std::string& out, std::string_view bytes) {
  out.push_back('"');
  out.append(arrow::util::base64_encode(bytes));
  out.push_back('"');
}

// Declared ahead because write_value and write_children call each other.
Status write_value(std::string& out, const Scalar& value, uint64_t level, Layout& layout);

Status write_children(std::string& out, const Scalar& value, uint64_t level, Layout& layout) {
  const ScalarKind kind = value.kind();
  // The check made up front does not see inside variants, so the containers that come out of one
  // are stopped here. The level starts at 0, which allows exactly as many nested containers as the
  // limit says.
  if (level >= json::kWriterNestingLimit) return failure("nesting depth limit exceeded while encoding");
  if (scalar::is_serie_kind(kind)) {
    layout.open(out, '[');
    bool first = true;
    for (const Scalar& item : value.serie_items()) {
      layout.item(out, first);
      first = false;
      KS_TRY(write_value(out, item, level + 1, layout));
      layout.item_end();
    }
    layout.close(out, ']');
    return {};
  }
  layout.open(out, '{');
  bool first = true;
  if (kind == ScalarKind::Struct) {
    for (const auto& [name, item] : value.record_entries()) {
      layout.item(out, first);
      first = false;
      json::write_json_string(out, name.view());
      layout.key_end(out);
      KS_TRY(write_value(out, item, level + 1, layout));
      layout.item_end();
    }
  } else {
    for (const auto& [key, item] : value.mapping_pairs()) {
      // The key is tested before the separator is written, so a refused pair adds nothing to the
      // buffer; the bracket and the earlier pairs stay.
      std::optional<std::string_view> name = scalar::scalar_text(key);
      if (!name) return failure("JSON object keys must be strings; use a record or string-key mapping");
      layout.item(out, first);
      first = false;
      json::write_json_string(out, *name);
      layout.key_end(out);
      KS_TRY(write_value(out, item, level + 1, layout));
      layout.item_end();
    }
  }
  layout.close(out, '}');
  return {};
}

Status write_value(std::string& out, const Scalar& value, uint64_t level, Layout& layout) {
  const ScalarKind kind = value.kind();
  switch (kind) {
    case ScalarKind::Null: out.append("null"); return {};
    case ScalarKind::Boolean: out.append(value.as_bool() ? "true" : "false"); return {};
    case ScalarKind::Int8:
    case ScalarKind::Int16:
    case ScalarKind::Int32:
    case ScalarKind::Int64:
    case ScalarKind::Int128: json::write_i128(out, value.as_i128()); return {};
    case ScalarKind::UInt8:
    case ScalarKind::UInt16:
    case ScalarKind::UInt32:
    case ScalarKind::UInt64:
    case ScalarKind::UInt128: json::write_u128(out, value.as_u128()); return {};
    case ScalarKind::Float16:
    case ScalarKind::Float32:
    case ScalarKind::Float64:
      // The optional is dereferenced without a test, which relies on scalar_as_f64 giving a value
      // for each of the three float kinds. The false result handled here is the writer's refusal
      // of NaN and the infinities.
      if (!json::write_json_f64(out, *scalar::scalar_as_f64(value))) {
        return failure("JSON cannot represent a non-finite float");
      }
      return {};
    case ScalarKind::Decimal32:
    case ScalarKind::Decimal64:
    case ScalarKind::Decimal128:
    case ScalarKind::Decimal256:
      // Written as a string, the digits are not rounded by readers that parse JSON numbers as
      // doubles.
      json::write_json_string(out, decimal::decimal_text(value.decimal_coefficient(), value.decimal_scale()));
      return {};
    case ScalarKind::Date32:
    case ScalarKind::Date64:
    case ScalarKind::Time32:
    case ScalarKind::Time64:
    case ScalarKind::DateTime64:
    case ScalarKind::Duration32:
    case ScalarKind::Duration64: return write_temporal(out, kind, value.temporal());
    case ScalarKind::Interval: return write_interval(out, value.interval_value(), layout);
    case ScalarKind::Uuid: {
      char buffer[uuid::kUuidTextLength];
      json::write_json_string(out, uuid::format_uuid(value.uuid_bytes(), buffer));
      return {};
    }
    case ScalarKind::Version:
    case ScalarKind::Url:
    case ScalarKind::Urn:
    case ScalarKind::Timezone:
    case ScalarKind::MimeType:
    case ScalarKind::MediaType: json::write_json_string(out, valuestream::value_text_form(value)); return {};
    case ScalarKind::Geometry:
    case ScalarKind::Geography: write_base64(out, value.byte_payload()); return {};
    case ScalarKind::Variant: {
      // The decoded value is written in place of the variant but one level deeper. A variant
      // therefore uses up a level like a container does, and variants that decode to variants also
      // end at the limit.
      Result<Scalar> decoded = variant::decode_variant_exact(value.variant_metadata(), value.variant_value());
      if (!decoded) return failure(decoded.error().message());
      if (level >= json::kWriterNestingLimit) return failure("nesting depth limit exceeded while encoding");
      return write_value(out, *decoded, level + 1, layout);
    }
    default: break;
  }
  if (is_container(kind)) return write_children(out, value, level, layout);
  // The rest is told apart by elimination: containers, then bytes, then texts. A new scalar kind
  // that is none of these needs its own case in the switch, or it ends in the panic below.
  if (scalar::is_byte_kind(kind)) {
    write_base64(out, value.byte_payload());
    return {};
  }
  // Strings of every layout and every code kind hold a text.
  std::optional<std::string_view> text = scalar::scalar_text(value);
  if (!text) panic("a code borrowed its text");
  json::write_json_string(out, *text);
  return {};
}

}  // namespace

Status write_json_value(std::string& out, const Scalar& value) { return write_json_value(out, value, JsonIndent{}); }

Status write_json_value(std::string& out, const Scalar& value, JsonIndent indent) {
  // Runs before the first byte is appended, so a value refused here leaves the buffer as it was.
  if (nesting_of(value) > json::kWriterNestingLimit) return failure("nesting depth limit exceeded while encoding");
  static constexpr std::string_view kSpaces = "                ";
  Layout layout;
  if (indent.form == 2) {
    layout.pretty = true;
    // The unit is a view into the static string of 16 spaces, so it stays valid for the whole
    // write. The count is cut to that length: 4 gives four spaces, 40 gives sixteen.
    layout.unit = kSpaces.substr(0, std::min<std::size_t>(indent.count, kSpaces.size()));
  } else if (indent.form >= 3) {
    layout.pretty = true;
    layout.unit = "\t";
  }
  return write_value(out, value, 0, layout);
}

Result<std::string> to_json_string(const Scalar& value) {
  std::string out;
  KS_TRY(write_json_value(out, value));
  // Checked once over the finished text, and only here: write_json_value appends without this
  // test. On failure the local string is dropped and the caller gets only the error.
  if (!is_valid_utf8(out)) return failure("encoded JSON is not valid UTF-8");
  return out;
}

}  // namespace kestrum::wire
