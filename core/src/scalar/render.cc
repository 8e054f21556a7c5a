/*
 * Writes a value as nested debug text. Two functions call each other: render_scalar names the kind
 * and, for some layouts, the width, while render_payload writes the content and returns to
 * render_scalar for the items of containers. Inner parts are passed to the DiagnosticWriter as
 * callbacks that hold references to the value and to locals, so these must stay alive until the
 * writer has run them. Several name tables are indexed by numeric codes, which makes their order
 * part of their meaning.
 */
#include "kestrum/scalar/render.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "kestrum/int256/int256.h"
#include "kestrum/timezone/timezone.h"

namespace kestrum::scalar {

using string::DiagnosticWriter;
using string::RenderEntry;
using string::RenderField;
using string::RenderItem;

namespace {

// Indexed by the numeric value of ScalarKind, so the entries must follow the order of that enum. A
// name put in the wrong place does not fail to compile; it mislabels the kinds from there on. Too
// few names would leave empty ones at the end.
constexpr std::array<std::string_view, kScalarKindCount> kVariantNames = {
    "Null", "Boolean", "Int8", "Int16", "Int32", "Int64", "UInt8", "UInt16", "UInt32", "UInt64", "Int128",
    "UInt128", "Float16", "Float32", "Float64", "Decimal32", "Decimal64", "Decimal128", "Decimal256", "Date32",
    "Date64", "Time32", "Time64", "DateTime64", "Duration32", "Duration64", "Interval", "Utf8String",
    "LargeUtf8String", "Utf8StringView", "LargeUtf8StringView", "FixedUtf8String", "SizedUtf8String",
    "AsciiString", "LargeAsciiString", "AsciiStringView", "LargeAsciiStringView", "FixedAsciiString",
    "SizedAsciiString", "Cp1252String", "LargeCp1252String", "Cp1252StringView", "LargeCp1252StringView",
    "FixedCp1252String", "SizedCp1252String", "Country", "Ccy", "MicCode", "CfiCode", "Side", "State",
    "TimeInForce", "IsinCode", "CusipCode", "SedolCode", "BloombergCode", "Uuid", "Version", "Url", "Urn",
    "Timezone", "MimeType", "MediaType", "Binary", "LargeBinary", "BinaryView", "LargeBinaryView",
    "FixedBinary", "SizedBinary", "Geometry", "Geography", "Serie", "SerieView", "FixedSizeSerie",
    "LargeSerie", "LargeSerieView", "Map", "SortedMap", "Struct", "Variant", "FIGICode", "Unit"};

// Indexed by the side code. Entry 0 also stands in for codes beyond the table.
constexpr std::array<std::string_view, 18> kSideVariants = {
    "Unknown", "Buy",     "Sell",     "BuyMinus", "SellPlus", "SShort", "SShortEx", "Undisc", "Cross",
    "CrossSh", "CrossShX", "AsDef",   "Opposite", "Subscr",   "Redeem", "Lend",     "Borrow", "SellUnd"};

// Indexed by the numeric value of TimeUnit, for temporal values and intervals alike, with no
// bounds check at either use.
constexpr std::array<std::string_view, 8> kUnitVariants = {
    "Day", "Second", "Millisecond", "Microsecond", "Nanosecond", "YearMonth", "DayTime", "MonthDayNano"};

// The known MIME kinds with their canonical texts, in declaration order.
struct MimeRow {
  // The name is what gets written; the text is what a value is matched against.
  std::string_view name;
  std::string_view text;
};
constexpr std::array<MimeRow, 64> kMimeKinds = {{
    {"OctetStream", "application/octet-stream"},
    {"Json", "application/json"},
    {"JsonLines", "application/x-ndjson"},
    {"Yaml", "application/yaml"},
    {"Toml", "application/toml"},
    {"Csv", "text/csv"},
    {"Tsv", "text/tab-separated-values"},
    {"Parquet", "application/vnd.apache.parquet"},
    {"ArrowFile", "application/vnd.apache.arrow.file"},
    {"ArrowStream", "application/vnd.apache.arrow.stream"},
    {"Avro", "application/avro"},
    {"Orc", "application/vnd.apache.orc"},
    {"Puffin", "application/vnd.apache.puffin"},
    {"PlainText", "text/plain"},
    {"KeyValue", "text/key-value"},
    {"Ullink", "text/ullink"},
    {"Fix", "text/fix"},
    {"Fixul", "text/fixul"},
    {"Fixml", "text/fixml"},
    {"Markdown", "text/markdown"},
    {"Html", "text/html"},
    {"Css", "text/css"},
    {"JavaScript", "text/javascript"},
    {"Xml", "application/xml"},
    {"Pdf", "application/pdf"},
    {"Cbor", "application/cbor"},
    {"MessagePack", "application/vnd.msgpack"},
    {"Protobuf", "application/protobuf"},
    {"Sqlite3", "application/vnd.sqlite3"},
    {"Png", "image/png"},
    {"Jpeg", "image/jpeg"},
    {"Gif", "image/gif"},
    {"WebP", "image/webp"},
    {"Svg", "image/svg+xml"},
    {"Mp3", "audio/mpeg"},
    {"Wav", "audio/wav"},
    {"Ogg", "audio/ogg"},
    {"Flac", "audio/flac"},
    {"Mp4", "video/mp4"},
    {"WebM", "video/webm"},
    {"Woff", "font/woff"},
    {"Woff2", "font/woff2"},
    {"Ttf", "font/ttf"},
    {"Otf", "font/otf"},
    {"Xls", "application/vnd.ms-excel"},
    {"Xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"Ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"Doc", "application/msword"},
    {"Docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"Gzip", "application/gzip"},
    {"Zstd", "application/zstd"},
    {"Brotli", "application/x-brotli"},
    {"Zlib", "application/zlib"},
    {"Compress", "application/x-compress"},
    {"Bzip2", "application/x-bzip2"},
    {"Xz", "application/x-xz"},
    {"Lz4", "application/x-lz4"},
    {"Snappy", "application/x-snappy-framed"},
    {"Zip", "application/zip"},
    {"SevenZip", "application/x-7z-compressed"},
    {"Rar", "application/vnd.rar"},
    {"Tar", "application/x-tar"},
    {"Directory", "inode/directory"},
    {"File", "inode/file"},
}};

// The known URI scheme kinds; a scheme matches its name in lower case.
constexpr std::array<std::string_view, 33> kSchemeKinds = {
    "Http",     "Https", "File",  "Urn",    "Arn",   "Postgres", "Postgresql", "Mysql",  "Arrow",
    "Sql",      "Glue",  "Iceberg", "Fix",  "Field", "Digest",   "Identity",   "Partition", "Transform",
    "S3",       "S3a",   "S3n",   "S3Tables", "Gs",  "Gcs",      "Az",         "Abfs",   "Abfss",
    "Wasb",     "Wasbs", "Spark", "Polars", "Pandas", "Python"};

// Indexed by the charset code of a media type; the user of the table checks the bound first.
constexpr std::array<std::string_view, 13> kCharsetVariants = {
    "Utf8", "Utf16Le", "Utf16Be", "Ascii", "Latin1", "Latin2", "Latin9", "Cp1250", "Cp1251", "Cp1252",
    "Cp437", "Cp850", "MacRoman"};

// Lowers the name only, so the text must already be in lower case to match: "Https" matches
// "https" but not "HTTPS". The casts to unsigned char matter because std::tolower is undefined for
// negative values other than EOF.
bool equals_lowered(std::string_view name, std::string_view text) noexcept {
  if (name.size() != text.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(name[i])) != static_cast<unsigned char>(text[i])) return false;
  }
  return true;
}

// Matches the whole text exactly, without folding case or dropping parameters. "text/csv" is
// written as Csv inside MimeType; a text not in the table is written as Custom around the text
// itself, so nothing is lost.
void render_mime(DiagnosticWriter& w, std::string_view text) {
  for (const MimeRow& row : kMimeKinds) {
    if (row.text == text) {
      const RenderItem inner = [&row](DiagnosticWriter& x) { x.unit(row.name); };
      w.tuple1("MimeType", inner);
      return;
    }
  }
  const RenderItem inner = [text](DiagnosticWriter& x) {
    x.tuple1("Custom", [text](DiagnosticWriter& y) { y.text(text); });
  };
  w.tuple1("MimeType", inner);
}

// Writes the six parts of a URI as one record. A missing query or fragment shows as None, while
// one that is present but empty shows as Some around an empty text, so the two stay distinct.
void render_uri(DiagnosticWriter& w, const UriParts& uri) {
  const RenderItem optional_text_query = [&uri](DiagnosticWriter& x) {
    if (uri.query) x.tuple1("Some", [&uri](DiagnosticWriter& y) { y.text(uri.query->view()); });
    else x.unit("None");
  };
  const RenderItem optional_text_fragment = [&uri](DiagnosticWriter& x) {
    if (uri.fragment) x.tuple1("Some", [&uri](DiagnosticWriter& y) { y.text(uri.fragment->view()); });
    else x.unit("None");
  };
  const RenderField fields[] = {
      {"scheme",
       [&uri](DiagnosticWriter& x) {
         // A known scheme is written by its table name, so "s3a" shows as S3a. If the loop finds
         // no match, the scheme text is written inside Custom.
         for (std::string_view kind : kSchemeKinds) {
           if (equals_lowered(kind, uri.scheme.view())) {
             x.tuple1("Scheme", [kind](DiagnosticWriter& y) { y.unit(kind); });
             return;
           }
         }
         x.tuple1("Scheme", [&uri](DiagnosticWriter& y) {
           y.tuple1("Custom", [&uri](DiagnosticWriter& z) { z.text(uri.scheme.view()); });
         });
       }},
      {"authority",
       [&uri](DiagnosticWriter& x) {
         x.tuple1("Authority", [&uri](DiagnosticWriter& y) { y.text(uri.authority.view()); });
       }},
      {"path",
       [&uri](DiagnosticWriter& x) { x.tuple1("UriPath", [&uri](DiagnosticWriter& y) { y.text(uri.path.view()); }); }},
      {"has_authority", [&uri](DiagnosticWriter& x) { x.boolean(uri.has_authority); }},
      {"query", optional_text_query},
      {"fragment", optional_text_fragment},
  };
  w.record("Uri", fields);
}

void render_temporal(DiagnosticWriter& w, std::string_view name, const Scalar& value) {
  const TemporalValue t = value.temporal();
  // The 32-bit kinds show their count cut to its low 32 bits and read as signed. A count that fits
  // is unchanged.
  const bool narrow = value.kind() == ScalarKind::Date32 || value.kind() == ScalarKind::Time32 ||
                      value.kind() == ScalarKind::Duration32;
  const int64_t count = narrow ? static_cast<int32_t>(t.count) : t.count;
  // The zone name is looked up for every temporal kind, so dates, times and durations show a
  // timezone field too.
  const std::string_view zone = timezone::timezone_name(timezone::Timezone(t.timezone));
  const RenderField fields[] = {
      {"count", [count](DiagnosticWriter& x) { x.signed_integer(count); }},
      {"unit", [&t](DiagnosticWriter& x) { x.unit(kUnitVariants[static_cast<uint8_t>(t.unit)]); }},
      {"timezone",
       [zone](DiagnosticWriter& x) { x.tuple1("Timezone", [zone](DiagnosticWriter& y) { y.text(zone); }); }},
  };
  w.record(name, fields);
}

// Writes what stands inside the tuple that render_scalar has opened under the kind's name. Many
// cases write that name again, so a Boolean shows as Boolean(Boolean(true)), while floats, strings
// and bytes write only their bare content. Kinds with several layouts are left to the tests after
// the switch.
void render_payload(DiagnosticWriter& w, const Scalar& value) {
  const ScalarKind kind = value.kind();
  const std::string_view name = kVariantNames[static_cast<uint8_t>(kind)];
  switch (kind) {
    // render_scalar answers Null before it gets here, so this case writes nothing.
    case ScalarKind::Null: return;
    case ScalarKind::Boolean:
      w.tuple1(name, [&value](DiagnosticWriter& x) { x.boolean(value.as_bool()); });
      return;
    case ScalarKind::Int8: case ScalarKind::Int16: case ScalarKind::Int32: case ScalarKind::Int64:
    case ScalarKind::Int128:
      // Every signed width is read through the 128-bit form, so one case serves all of them; the
      // name still tells the width.
      w.tuple1(name, [&value](DiagnosticWriter& x) { x.signed_integer(value.as_i128()); });
      return;
    case ScalarKind::UInt8: case ScalarKind::UInt16: case ScalarKind::UInt32: case ScalarKind::UInt64:
    case ScalarKind::UInt128:
      w.tuple1(name, [&value](DiagnosticWriter& x) { x.unsigned_integer(value.as_u128()); });
      return;
    case ScalarKind::Float16:
      // Widened exactly to single precision.
      w.f32(static_cast<float>(value.float_value()));
      return;
    case ScalarKind::Float32: w.f32(value.as_f32()); return;
    case ScalarKind::Float64: w.f64(value.as_f64()); return;
    case ScalarKind::Decimal32: case ScalarKind::Decimal64: case ScalarKind::Decimal128:
    case ScalarKind::Decimal256: {
      // The coefficient can need up to 256 bits, so it is turned into text first and written as it
      // is. The scale stays a separate field: 1.50 held as 150 at scale 2 shows both numbers,
      // without trailing zeros being removed.
      const RenderField fields[] = {
          {"coefficient",
           [&value](DiagnosticWriter& x) { x.write(int256::i256_text(value.decimal_coefficient())); }},
          {"scale", [&value](DiagnosticWriter& x) { x.signed_integer(value.decimal_scale()); }},
      };
      w.record(name, fields);
      return;
    }
    case ScalarKind::Date32: case ScalarKind::Date64: case ScalarKind::Time32: case ScalarKind::Time64:
    case ScalarKind::DateTime64: case ScalarKind::Duration32: case ScalarKind::Duration64:
      render_temporal(w, name, value);
      return;
    case ScalarKind::Interval: {
      const Interval iv = value.interval_value();
      const RenderField fields[] = {
          {"months", [&iv](DiagnosticWriter& x) { x.signed_integer(iv.months); }},
          {"days", [&iv](DiagnosticWriter& x) { x.signed_integer(iv.days); }},
          {"nanoseconds", [&iv](DiagnosticWriter& x) { x.signed_integer(iv.nanoseconds); }},
          {"unit", [&iv](DiagnosticWriter& x) { x.unit(kUnitVariants[static_cast<uint8_t>(iv.unit)]); }},
      };
      w.record(name, fields);
      return;
    }
    case ScalarKind::Side:
      // A code past the end of the table shows as "Unknown" instead of reading beyond the array.
      w.unit(kSideVariants[value.side_code() < kSideVariants.size() ? value.side_code() : 0]);
      return;
    case ScalarKind::Country: case ScalarKind::Ccy: case ScalarKind::MicCode: case ScalarKind::CfiCode:
    case ScalarKind::State: case ScalarKind::TimeInForce: case ScalarKind::IsinCode: case ScalarKind::CusipCode:
    case ScalarKind::SedolCode: case ScalarKind::BloombergCode: case ScalarKind::FIGICode: case ScalarKind::Unit:
      w.tuple1(name, [&value](DiagnosticWriter& x) { x.text(value.text_payload().view()); });
      return;
    case ScalarKind::Uuid: {
      const uuid::UuidBytes b = value.uuid_bytes();
      unsigned __int128 v = 0;
      // Folds the bytes with the first one as the most significant: 0x01 then 0x02 gives 0x0102,
      // or 258. The UUID is therefore shown as one 128-bit number and not as hyphenated text.
      for (uint8_t byte : b) v = (v << 8) | byte;
      w.tuple1(name, [v](DiagnosticWriter& x) { x.unsigned_integer(v); });
      return;
    }
    case ScalarKind::Version: {
      const Version v = value.version_value();
      const RenderField fields[] = {
          {"major", [&v](DiagnosticWriter& x) { x.unsigned_integer(v.major); }},
          {"minor", [&v](DiagnosticWriter& x) { x.unsigned_integer(v.minor); }},
          {"patch", [&v](DiagnosticWriter& x) { x.unsigned_integer(v.patch); }},
      };
      w.record(name, fields);
      return;
    }
    case ScalarKind::Url: case ScalarKind::Urn:
      // Both kinds share the inner record named "Uri"; the Url or Urn around it tells them apart.
      w.tuple1(name, [&value](DiagnosticWriter& x) { render_uri(x, value.uri()); });
      return;
    case ScalarKind::Timezone: {
      const std::string_view zone = timezone::timezone_name(timezone::Timezone(value.timezone_id()));
      w.tuple1(name, [zone](DiagnosticWriter& x) { x.text(zone); });
      return;
    }
    case ScalarKind::MimeType: render_mime(w, value.text_payload().view()); return;
    case ScalarKind::MediaType: {
      const MediaTypeParts& m = value.media_type_parts();
      const RenderField fields[] = {
          {"base", [&m](DiagnosticWriter& x) { render_mime(x, m.base.view()); }},
          {"charset",
           [&m](DiagnosticWriter& x) {
             // The bound is checked before the table is read, so a code beyond the table is
             // written as None, like a missing charset.
             if (m.charset && *m.charset < kCharsetVariants.size()) {
               x.tuple1("Some", [&m](DiagnosticWriter& y) { y.unit(kCharsetVariants[*m.charset]); });
             } else {
               x.unit("None");
             }
           }},
          {"encodings",
           [&m](DiagnosticWriter& x) {
             // A missing list shows as None, but an empty list shows as Some around an empty list.
             if (!m.encodings) {
               x.unit("None");
               return;
             }
             x.tuple1("Some", [&m](DiagnosticWriter& y) {
               std::vector<RenderItem> items;
               // Each callback keeps a reference to e and runs only when the list is written
               // below. The loop variable must stay a reference into the vector; a copy would be
               // gone by then.
               for (const Text& e : *m.encodings) {
                 items.emplace_back([&e](DiagnosticWriter& z) { render_mime(z, e.view()); });
               }
               y.list(items);
             });
           }},
      };
      w.record(name, fields);
      return;
    }
    case ScalarKind::Geometry: case ScalarKind::Geography:
      w.tuple1(name, [&value](DiagnosticWriter& x) { x.byte_list(value.byte_payload()); });
      return;
    case ScalarKind::Variant: {
      const RenderField fields[] = {
          {"metadata", [&value](DiagnosticWriter& x) { x.byte_list(value.variant_metadata()); }},
          {"value", [&value](DiagnosticWriter& x) { x.byte_list(value.variant_value()); }},
      };
      w.record(name, fields);
      return;
    }
    case ScalarKind::Map: case ScalarKind::SortedMap:
      // The inner tuple is "Map" for both kinds, so a sorted map shows as SortedMap(Map(...)).
      // Pairs appear in the order mapping_pairs gives them.
      w.tuple1("Map", [&value](DiagnosticWriter& x) {
        std::vector<RenderItem> pairs;
        for (const auto& p : value.mapping_pairs()) {
          pairs.emplace_back([&p](DiagnosticWriter& y) {
            // Keys and values both go through render_scalar, so each shows its own kind name and
            // may itself be a container. Recursion is as deep as the nesting.
            y.pair([&p](DiagnosticWriter& z) { render_scalar(z, p.first); },
                   [&p](DiagnosticWriter& z) { render_scalar(z, p.second); });
          });
        }
        x.list(pairs);
      });
      return;
    case ScalarKind::Struct:
      w.tuple1(name, [&value](DiagnosticWriter& x) {
        // Records keep their members in ascending byte order of the names.
        std::vector<RenderEntry> entries;
        for (const auto& e : value.record_entries()) {
          // A member name is written as plain text, without a kind name, while its value is
          // written as a full scalar.
          entries.push_back({[&e](DiagnosticWriter& y) { y.text(e.first.view()); },
                             [&e](DiagnosticWriter& y) { render_scalar(y, e.second); }});
        }
        x.map(entries);
      });
      return;
    // Strings, bytes and sequences have many layouts each, so they are recognised by the
    // predicates below instead of being listed as cases. A new kind that matches neither a case
    // nor a predicate would show an empty payload.
    default: break;
  }
  if (is_string_kind(kind)) {
    w.text(value.text_payload().view());
    return;
  }
  if (is_byte_kind(kind)) {
    // Byte kinds are written in hex, unlike Geometry, Geography and Variant above, which list
    // their bytes.
    w.hex_bytes(value.byte_payload());
    return;
  }
  if (is_serie_kind(kind)) {
    // A sequence value read from a typed column shows that column's debug
    // text; one that holds its items as a schema-free run shows the tuple
    // Run around the items in order, each as a value.
    if (const SequenceColumn* column = value.sequence_column()) {
      column->render_debug(w);
      return;
    }
    std::vector<RenderItem> items;
    for (const Scalar& item : value.serie_items()) {
      items.emplace_back([&item](DiagnosticWriter& y) { render_scalar(y, item); });
    }
    // Reached only when the value has no column of its own. The items vector is local, so the
    // tuple has to be written within this block.
    w.tuple1("Run", [&items](DiagnosticWriter& x) { x.list(items); });
  }
}

}  // namespace


// The entry of the recursion, used for the outermost value and for each nested one. Null is a bare
// name with no tuple, which is why it is answered before the payload is considered.
void render_scalar(DiagnosticWriter& w, const Scalar& value) {
  const ScalarKind kind = value.kind();
  if (kind == ScalarKind::Null) {
    w.unit("Null");
    return;
  }
  const std::string_view name = kVariantNames[static_cast<uint8_t>(kind)];
  // A kind that is not a string gets -1, so the test below cannot mistake it for a fixed or sized
  // layout; the byte index works the same way. Indexes 0 to 3 cover the plain, large, view and
  // large view layouts, which show no width.
  const int string_layout = is_string_kind(kind) ? string_layout_index(kind) : -1;
  const int byte_layout = is_byte_kind(kind) ? byte_layout_index(kind) : -1;
  if (string_layout >= 4 || byte_layout >= 4) {
    // Fixed and sized layouts show their width after the payload.
    const RenderItem items[2] = {[&value](DiagnosticWriter& x) { render_payload(x, value); },
                                 [&value](DiagnosticWriter& x) { x.unsigned_integer(value.width()); }};
    w.tuple(name, items);
    return;
  }
  w.tuple1(name, [&value](DiagnosticWriter& x) { render_payload(x, value); });
}

// Writer calls do not report failures one by one here; the status is taken once, after the whole
// value is written. Taking it earlier would miss what happens later in the rendering.
Status render_scalar(const Scalar& value, string::RenderSink& sink, string::RenderForm form) {
  DiagnosticWriter writer(sink, form);
  render_scalar(writer, value);
  return writer.take_status();
}

// Renders in the compact form into a string. The sink is built on out, so out is declared first
// and is read only once rendering has ended.
std::string scalar_compact_text(const Scalar& value) {
  std::string out;
  string::StringRenderSink sink(out);
  (void)render_scalar(value, sink, string::RenderForm::Compact);
  return out;
}

}  // namespace kestrum::scalar
