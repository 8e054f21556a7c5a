// The writer of typed value documents.
#include <fmt/format.h>

#include <bit>

#include "kestrum/bytes/bytes_leaf.h"
#include "kestrum/charset/charset.h"
#include "kestrum/int256/int256.h"
#include "kestrum/json/writer.h"
#include "kestrum/scalar/value_forms.h"
#include "kestrum/leaf/string_leaf.h"
#include "kestrum/temporal/text.h"
#include "kestrum/timezone/timezone.h"
#include "kestrum/value/canonical/coerce.h"
#include "kestrum/wire/value_document.h"

namespace kestrum::wire {

using scalar::ScalarKind;
using datatype::TimeUnit;

namespace {

// Emits raw bytes as a JSON array of decimal numbers, so the bytes 0x01 0xFF become [1,255] and
// empty input becomes [].
void write_byte_array(std::string& out, std::string_view bytes) {
  out.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.push_back(',');
    // The cast through uint8_t comes first because char may be signed: 0xFF widened straight to
    // unsigned could give 4294967295 instead of 255.
    fmt::format_to(std::back_inserter(out), "{}", static_cast<unsigned>(static_cast<uint8_t>(bytes[i])));
  }
  out.push_back(']');
}

// The fallback form for a temporal value without text: the raw count as a bare number, then the
// unit and zone names as strings. The count is not scaled, so it can only be read together with
// the unit beside it.
void write_triple(std::string& out, const scalar::TemporalValue& v) {
  fmt::format_to(std::back_inserter(out), "[{},", v.count);
  json::write_json_string(out, datatype::time_unit_name(v.unit));
  out.push_back(',');
  json::write_json_string(out, timezone::timezone_name(timezone::Timezone(v.timezone)));
  out.push_back(']');
}

bool is_naive(const scalar::TemporalValue& v) { return timezone::Timezone(v.timezone).is_naive(); }

// The text of a temporal value when its kind prefers one, else nothing.
std::optional<Text> temporal_text(ScalarKind kind, const scalar::TemporalValue& v) {
  // Time, duration and naive datetime text all depend on this flag; Date32 tests for the Day unit
  // instead, and a zoned datetime goes to its formatter without either test.
  const bool clock = datatype::is_resolution(v.unit);
  switch (kind) {
    case ScalarKind::Date32:
      // Date64 has no case in this switch, so it reaches the default and is written as a triple
      // whatever its unit.
      if (v.unit == TimeUnit::Day && is_naive(v)) return temporal::format_date_text(v.count);
      return std::nullopt;
    case ScalarKind::Time32:
    case ScalarKind::Time64: {
      // A time with a negative count gets no text, so -1 ends up as a triple; the duration case
      // below sets no such limit.
      if (!clock || !is_naive(v) || v.count < 0) return std::nullopt;
      return temporal::format_time_text(v.count, v.unit);
    }
    case ScalarKind::DateTime64:
      if (is_naive(v)) return clock ? temporal::format_naive_datetime_text(v.count, v.unit) : std::nullopt;
      return temporal::format_datetime_text(v.count, v.unit, timezone::Timezone(v.timezone));
    case ScalarKind::Duration32:
    case ScalarKind::Duration64:
      if (!clock || !is_naive(v)) return std::nullopt;
      return temporal::format_duration_text(v.count, v.unit);
    default:
      return std::nullopt;
  }
}

// Declared ahead because the two writers call each other: the envelope writes a payload, and
// container payloads write an envelope for each element.
void write_payload(std::string& out, const Scalar& value);

}  // namespace

// Wraps a scalar as an object holding its type tag and, unless it is null, its value: Boolean true
// becomes {"type":"bool","value":true}. Containers call back into this for their elements, so
// nested values carry their own tags and the recursion goes as deep as the data.
void write_typed_value(std::string& out, const Scalar& value) {
  const ScalarKind kind = value.kind();
  std::string_view tag = scalar::scalar_kind_name(kind);
  if (kind == ScalarKind::Boolean) tag = "bool";
  // String and byte kinds each collapse to one tag here, which drops the exact layout;
  // write_payload puts it back inside the value for layouts other than the plain ones.
  if (scalar::is_string_kind(kind)) tag = "string";
  if (scalar::is_byte_kind(kind)) tag = "bytes";
  out.append("{\"type\":");
  json::write_json_string(out, tag);
  if (kind != ScalarKind::Null) {
    out.append(",\"value\":");
    write_payload(out, value);
  }
  out.push_back('}');
}

namespace {

// Appends the value part alone. String and byte kinds have no case in the switch, so they reach
// the default and are picked up by the kind tests after it; whatever is still left is written as
// its text payload.
void write_payload(std::string& out, const Scalar& value) {
  const ScalarKind kind = value.kind();
  auto put = [&](auto v) { fmt::format_to(std::back_inserter(out), "{}", v); };
  switch (kind) {
    case ScalarKind::Null: out.append("null"); return;
    case ScalarKind::Boolean: out.append(value.as_bool() ? "true" : "false"); return;
    case ScalarKind::Int8:
    case ScalarKind::Int16:
    case ScalarKind::Int32:
    case ScalarKind::Int64:
    case ScalarKind::Int128: json::write_i128(out, value.as_i128()); return;
    case ScalarKind::UInt8:
    case ScalarKind::UInt16:
    case ScalarKind::UInt32:
    case ScalarKind::UInt64:
    case ScalarKind::UInt128: json::write_u128(out, value.as_u128()); return;
    // Floats are written as the hex of their bits inside a string, which keeps NaN payloads and
    // infinities that JSON numbers cannot express. Half-precision 1.0 is "0x3c00", zero-padded to
    // four digits.
    case ScalarKind::Float16: fmt::format_to(std::back_inserter(out), "\"0x{:04x}\"", value.f16_bits()); return;
    // The bit_cast takes the representation, not a converted value: 1.0 gives "0x3f800000" here
    // and "0x3ff0000000000000" as Float64.
    case ScalarKind::Float32:
      fmt::format_to(std::back_inserter(out), "\"0x{:08x}\"", std::bit_cast<uint32_t>(value.as_f32()));
      return;
    case ScalarKind::Float64:
      fmt::format_to(std::back_inserter(out), "\"0x{:016x}\"", std::bit_cast<uint64_t>(value.as_f64()));
      return;
    // The scale is stored beside the coefficient and not applied to it: coefficient 123 with scale
    // 2 becomes [123,2].
    case ScalarKind::Decimal32:
    case ScalarKind::Decimal64:
    case ScalarKind::Decimal128: {
      out.push_back('[');
      out.append(int256::i256_text(value.decimal_coefficient()));
      out.push_back(',');
      put(static_cast<int>(value.decimal_scale()));
      out.push_back(']');
      return;
    }
    // Here the coefficient is a JSON string, so the same value becomes ["123",2]; a reader has to
    // expect a different element type than for the narrower decimals.
    case ScalarKind::Decimal256: {
      out.push_back('[');
      json::write_json_string(out, int256::i256_text(value.decimal_coefficient()));
      out.push_back(',');
      put(static_cast<int>(value.decimal_scale()));
      out.push_back(']');
      return;
    }
    case ScalarKind::Date32:
    case ScalarKind::Date64:
    case ScalarKind::Time32:
    case ScalarKind::Time64:
    case ScalarKind::DateTime64:
    case ScalarKind::Duration32:
    case ScalarKind::Duration64: {
      const scalar::TemporalValue v = value.temporal();
      // The JSON type tells the two forms apart: a string is formatted text, an array is the
      // count, unit and zone triple.
      if (std::optional<Text> text = temporal_text(kind, v)) {
        json::write_json_string(out, text->view());
      } else {
        write_triple(out, v);
      }
      return;
    }
    case ScalarKind::Interval: {
      const scalar::Interval v = value.interval_value();
      // Doubled braces are fmt's escape for a literal one. The object stays open so that the unit
      // name can go through the JSON string writer before the closing brace.
      fmt::format_to(std::back_inserter(out), "{{\"months\":{},\"days\":{},\"nanoseconds\":{},\"unit\":", v.months,
                     v.days, v.nanoseconds);
      json::write_json_string(out, datatype::time_unit_name(v.unit));
      out.push_back('}');
      return;
    }
    // The remainder keeps the index within 0 to 17, so a code of 20 picks entry 2.
    case ScalarKind::Side: json::write_json_string(out, scalar::kSideNames[value.side_code() % 18]); return;
    case ScalarKind::Uuid: json::write_json_string(out, scalar::uuid_text(value.uuid_bytes()).view()); return;
    case ScalarKind::Version:
      json::write_json_string(out, scalar::version_text(value.version_value()).view());
      return;
    case ScalarKind::Url:
    case ScalarKind::Urn: json::write_json_string(out, value::uri_text(value.uri())); return;
    case ScalarKind::Timezone:
      json::write_json_string(out, timezone::timezone_name(timezone::Timezone(value.timezone_id())));
      return;
    case ScalarKind::MediaType: {
      const scalar::MediaTypeParts& m = value.media_type_parts();
      std::string text = m.base.to_string();
      // A charset id outside the known range is left out and the base type is still written. The
      // presence test must come first, since the id is dereferenced right after it.
      if (m.charset && *m.charset < charset::kCharsetCount) {
        text.append("; charset=").append(charset::charset_name(static_cast<charset::Charset>(*m.charset)).view());
      }
      json::write_json_string(out, text);
      return;
    }
    case ScalarKind::Geometry:
    case ScalarKind::Geography: write_byte_array(out, value.byte_payload()); return;
    // Both halves stay undecoded, metadata first: metadata bytes 1, 0 and value byte 12 give
    // [[1,0],[12]].
    case ScalarKind::Variant:
      out.push_back('[');
      write_byte_array(out, value.variant_metadata());
      out.push_back(',');
      write_byte_array(out, value.variant_value());
      out.push_back(']');
      return;
    // All serie kinds share this array form; which kind it was survives only in the type tag of
    // the envelope.
    case ScalarKind::Serie:
    case ScalarKind::SerieView:
    case ScalarKind::FixedSizeSerie:
    case ScalarKind::LargeSerie:
    case ScalarKind::LargeSerieView: {
      out.push_back('[');
      bool first = true;
      for (const Scalar& item : value.serie_items()) {
        if (!first) out.push_back(',');
        first = false;
        write_typed_value(out, item);
      }
      out.push_back(']');
      return;
    }
    // Pairs are written as two-element arrays because a key is itself a typed document, which a
    // JSON object key could not hold.
    case ScalarKind::Map:
    case ScalarKind::SortedMap: {
      out.push_back('[');
      bool first = true;
      for (const auto& [k, v] : value.mapping_pairs()) {
        if (!first) out.push_back(',');
        first = false;
        out.push_back('[');
        write_typed_value(out, k);
        out.push_back(',');
        write_typed_value(out, v);
        out.push_back(']');
      }
      out.push_back(']');
      return;
    }
    // Field names are plain strings, so an object works here; entries keep the order in which
    // record_entries yields them.
    case ScalarKind::Struct: {
      out.push_back('{');
      bool first = true;
      for (const auto& [name, v] : value.record_entries()) {
        if (!first) out.push_back(',');
        first = false;
        json::write_json_string(out, name.view());
        out.push_back(':');
        write_typed_value(out, v);
      }
      out.push_back('}');
      return;
    }
    default: break;
  }
  if (scalar::is_string_kind(kind)) {
    // String kinds start at ordinal 27 and must run in the same order as StringLayout, so kind 27
    // is layout 0. Reordering either enum alone would write the wrong layout name.
    const auto layout = static_cast<string::StringLayout>(static_cast<int>(kind) - 27);
    if (layout == string::StringLayout::Utf8String) {
      json::write_json_string(out, value.text_payload().view());
      return;
    }
    // Other layouts become an object, so a reader can tell them from the plain layout, whose value
    // is a bare string.
    out.append("{\"layout\":");
    json::write_json_string(out, string::string_layout_name(layout).view());
    if (string::is_bounded_shape(string::string_shape(layout)))
      fmt::format_to(std::back_inserter(out), ",\"fixed\":{}", value.width());
    out.append(",\"text\":");
    json::write_json_string(out, value.text_payload().view());
    out.push_back('}');
    return;
  }
  if (scalar::is_byte_kind(kind)) {
    // Same scheme as for strings: the plain layout is a bare byte array, the others an object with
    // the layout name, a width for the two sized layouts, and the bytes.
    const auto layout = static_cast<bytes::BytesLayout>(scalar::byte_layout_index(kind));
    if (layout == bytes::BytesLayout::Binary) {
      write_byte_array(out, value.byte_payload());
      return;
    }
    out.append("{\"layout\":");
    json::write_json_string(out, bytes::bytes_layout_name(layout).view());
    if (layout == bytes::BytesLayout::FixedBinary || layout == bytes::BytesLayout::SizedBinary) {
      fmt::format_to(std::back_inserter(out), ",\"fixed\":{}", value.width());
    }
    out.append(",\"bytes\":");
    write_byte_array(out, value.byte_payload());
    out.push_back('}');
    return;
  }
  // The code kinds and mimetype hold their text.
  json::write_json_string(out, value.text_payload().view());
}

}  // namespace

}  // namespace kestrum::wire
