/*
 * Covers the smaller parts of the datatype code: string layout codes, byte widths, map building,
 * geospatial types, versions, time zones, enum text and shortened excerpts. Nearly every test
 * walks a table of inputs and expected results, with a trace that names the failing row. Refusals
 * are checked by their complete text, byte positions included, so rewording a message or
 * reordering checks breaks rows here. The tests are independent and keep no state between them.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "kestrum/datatype/admits.h"
#include "kestrum/datatype/checks.h"
#include "kestrum/datatype/datatype.h"
#include "kestrum/datatype/geospatial.h"
#include "kestrum/datatype/grammar.h"
#include "kestrum/datatype/params.h"
#include "kestrum/timezone/timezone.h"
#include "kestrum/datatype/version.h"
#include "kestrum/field/field.h"
#include "kestrum/messages/excerpt.h"
#include "kestrum/once/tables.h"

#include "support/datatype_fixtures.h"

namespace {

using namespace kestrum;
using namespace kestrum::datatype;
using Tag = DataTypeKindTag;

using kestrum::test_support::must;
DataType of(Tag t) { return DataType::of(t); }
Field f(const char* name, DataType t, bool nullable = true) {
  return Field(Text::copy_unchecked(name), std::move(t), nullable);
}
DataType serie(DataType item) { return serie_datatype(Tag::Serie, f("item", std::move(item))); }

// A success becomes "<ok>", so a call that should have been refused shows up as a plain text
// mismatch instead of an error() read on a good result.
template <class T>
std::string message_of(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error().message();
}

// ---- Layout codes and widths ---------------------------------------------------

TEST(DatatypeLayoutCode, CodesBuildTheStringGrid) {
  // Codes come in blocks of six per charset: utf8 from 0, ascii from 6, cp1252 from 12. Within a
  // block, offset 4 is the fixed layout and 5 the sized one, so 10 is 6 + 4, fixed ascii, and 17
  // is 12 + 5, sized cp1252. Those two layouts refuse width 0; the plain one does not look at it.
  struct Case {
    uint8_t code;
    uint32_t width;
    const char* want;  // compact text or refusal
  } cases[] = {
      {0, 0, "utf8"},
      {0, 9, "utf8"},  // the plain layout ignores the width
      {4, 3, "fixed_utf8(3)"},
      {5, 0, "invalid string datatype: expected a width of at least one byte, got 0"},
      {10, 0, "invalid string datatype: expected a width of at least one byte, got 0"},
      {10, 1, "fixed_ascii(1)"},
      {11, 7, "sized_ascii(7)"},
      {15, 0, "large_cp1252_view"},
      {16, 0, "invalid string datatype: expected a width of at least one byte, got 0"},
      {17, 2, "sized_cp1252(2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.code));
    auto r = string_datatype_by_leaf(c.code, c.width);
    EXPECT_EQ(r ? r->to_string() : r.error().message(), c.want);
  }
}

TEST(DatatypeLayoutCode, FixedByteWidths) {
  // A width is reported only where the type has one here, and nullopt otherwise. Sized(3) is an
  // upper bound rather than a width, so it has none, and neither does Ccy, although its text is 3
  // bytes long. Precision and zone do not matter: decimal128(20,0) still takes 16 bytes.
  struct Case {
    DataType t;
    std::optional<uint32_t> width;
  } cases[] = {
      {of(Tag::Boolean), 1},
      {of(Tag::Float16), 2},
      {must(duration64_datatype(TimeUnit::Day)), 8},
      {must(datetime64_datatype(TimeUnit::Second, 1)), 8},
      {must(time64_datatype(TimeUnit::Nanosecond)), std::nullopt},
      {must(interval_datatype(TimeUnit::YearMonth)), std::nullopt},
      {must(string_datatype(Charset::Utf8, Layout::Fixed, 12)), 12},
      {must(binary_datatype(Layout::Fixed, 3)), 3},
      {must(binary_datatype(Layout::Sized, 3)), std::nullopt},
      {of(Tag::Ccy), std::nullopt},
      {of(Tag::Version), std::nullopt},
      {of(Tag::Null), std::nullopt},
      {must(decimal128_datatype(20, 0)), 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t.to_string());
    EXPECT_EQ(c.t.fixed_byte_width(), c.width);
  }
}

// ---- Builders --------------------------------------------------------------------

TEST(DatatypeBuilders, MapRefusalsAndTheKeyValueForm) {
  // Entries must be a struct of exactly two children. Three children and a non-struct type get the
  // same refusal.
  Field three = f("entries", struct_datatype({f("k", of(Tag::Int8), false), f("v", of(Tag::Int8)), f("w", of(Tag::Int8))}),
                  false);
  EXPECT_EQ(message_of(map_datatype(three, false)), "invalid map datatype: entries field must hold a key and a value");
  Field leaf = f("entries", of(Tag::Int8), false);
  EXPECT_EQ(message_of(map_datatype(leaf, false)), "invalid map datatype: entries field must hold a key and a value");
  // The nullable-entries refusal comes first, even for a good struct.
  Field good_but_nullable = f("entries", struct_datatype({f("k", of(Tag::Int8), false), f("v", of(Tag::Int8))}), true);
  EXPECT_EQ(message_of(map_datatype(good_but_nullable, true)), "invalid map datatype: entries field must be non-null");

  // Despite its name, map_entries_field returns the whole map type. It wraps the two types in a
  // non-null entries struct whose key is non-null and whose value is nullable, which satisfies
  // both refusals above.
  DataType m = must(map_entries_field(of(Tag::Utf8String), of(Tag::Int64), false));
  const Field& entries = m.map_type()->entries;
  EXPECT_FALSE(entries.nullable());
  EXPECT_FALSE(entries.dtype().struct_fields()[0].nullable());
  EXPECT_TRUE(entries.dtype().struct_fields()[1].nullable());
  EXPECT_EQ(entries.dtype().struct_fields()[0].name().view(), "key");
}

TEST(DatatypeBuilders, LayoutAdmitsEveryValue) {
  DataType dict = must(dictionary_datatype(of(Tag::Int32), of(Tag::Utf8String)));
  // The answer is recursive: one child that does not admit every value settles it for the whole
  // type. The struct with a decimal32 between int8 and int16 is false for that reason alone. For a
  // dictionary the value type decides: utf8 passes and ascii does not. Width matters too, as
  // duration64 passes while a union holding a duration32 fails.
  struct Case {
    DataType t;
    bool admits;
  } cases[] = {
      {serie(serie(of(Tag::Int32))), true},
      {serie(of(Tag::Date64)), false},
      {struct_datatype({f("a", of(Tag::Int8)), f("d", must(decimal32_datatype(5, 0))), f("b", of(Tag::Int16))}), false},
      {struct_datatype({f("a", of(Tag::Int8)), f("b", of(Tag::Uuid))}), true},
      {dict, true},
      {must(dictionary_datatype(of(Tag::Int32), of(Tag::AsciiString))), false},
      {must(map_entries_field(of(Tag::Utf8String), of(Tag::Int64), false)), false},
      {must(run_end_datatype(f("r", of(Tag::Int32), false), f("v", of(Tag::Utf8StringView)))), true},
      {must(union_datatype({{0, f("a", of(Tag::Int8))}, {1, f("b", must(duration32_datatype(TimeUnit::Second)))}}, UnionMode::Dense)),
       false},
      {must(fixed_size_serie_datatype(f("item", of(Tag::Float16)), 2)),
       true},
      {must(datetime64_datatype(TimeUnit::Millisecond, 2)), true},
      {must(duration64_datatype(TimeUnit::Day)), true},
      {must(time64_datatype(TimeUnit::Nanosecond)), false},
      {of(Tag::LargeUtf8StringView), false},
      {must(binary_datatype(Layout::Fixed, 4)), true},
      {of(Tag::LargeBinaryView), false},
      {of(Tag::Variant), false},
      {of(Tag::Ccy), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t.to_string());
    EXPECT_EQ(layout_admits_every_value(c.t), c.admits);
  }
}

// ---- Geospatial --------------------------------------------------------------------

TEST(DatatypeGeospatial, EdgeAlgorithmNames) {
  // Letter case is ignored, but the text is not trimmed: "vincenty " with its trailing space is
  // refused below and quoted back unchanged.
  EXPECT_EQ(*parse_edge_algorithm("KARNEY"), EdgeAlgorithm::Karney);
  EXPECT_EQ(*parse_edge_algorithm("thomas"), EdgeAlgorithm::Thomas);
  for (const char* bad : {"vincenty ", "", "sphere"}) {
    auto r = parse_edge_algorithm(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), std::string("invalid edge algorithm expression at byte 0: expected one of "
                                               "spherical, vincenty, thomas, andoyer, karney, got \"") +
                                       bad + "\"");
  }
}

TEST(DatatypeGeospatial, DerivedProperties) {
  // Bare names, empty parentheses and empty brackets all mean the defaults. A geography without an
  // algorithm reports spherical, while a geometry reports none. The name is kept as written and
  // compared with case, so "ogc:crs84" does not count as the default.
  struct Case {
    const char* text;
    const char* crs;
    bool default_crs;
    std::optional<std::string_view> algorithm;
  } cases[] = {
      {"geometry", "OGC:CRS84", true, std::nullopt},
      {"geometry()", "OGC:CRS84", true, std::nullopt},
      {"geography[]", "OGC:CRS84", true, "spherical"},
      {"geography(\"EPSG:4326\", KARNEY)", "EPSG:4326", false, "karney"},
      {"geometry(\"ogc:crs84\")", "ogc:crs84", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    DataType t = must(parse_datatype(c.text));
    EXPECT_EQ(crs(t), std::optional<std::string_view>(c.crs));
    EXPECT_EQ(has_default_crs(t), std::optional<bool>(c.default_crs));
    EXPECT_EQ(edge_algorithm(t), c.algorithm);
  }
  // Types that are not geospatial give an empty optional, which is different from a false answer.
  EXPECT_FALSE(crs(of(Tag::Int8)));
  EXPECT_FALSE(has_default_crs(of(Tag::Utf8String)));
  // An empty name is refused rather than replaced by the default; the default applies only when
  // the name is left out.
  EXPECT_EQ(message_of(new_geometry_type(Text::from_static(""))),
            "invalid geospatial datatype: expected a coordinate reference system name, got an empty string; omit it "
            "to fill the OGC:CRS84 default");
}

// ---- Versions ----------------------------------------------------------------------

TEST(DatatypeVersion, PlainVersions) {
  // Missing parts are zero, so "10" is 10.0.0. The patch comes either from a third number or from
  // an SP suffix in either case, and SP may follow the major version directly: "7SP3" is 7.0.3.
  // The patch has 16 bits, hence the row with 65535.
  struct Case {
    const char* text;
    Version want;
  } cases[] = {
      {"4.4", {4, 4, 0}},          {"5.0SP2", {5, 0, 2}},     {"5.0sp2", {5, 0, 2}},
      {"1.2.3", {1, 2, 3}},        {"10", {10, 0, 0}},        {"255.255.65535", {255, 255, 65535}},
      {"7SP3", {7, 0, 3}},         {"1.2.0", {1, 2, 0}},      {"0", {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_version(c.text);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->version, c.want);
    // The end position equals the text length, which shows that the parser consumed the whole text
    // and did not stop early.
    EXPECT_EQ(r->end, std::string_view(c.text).size());
  }
}

TEST(DatatypeVersion, RestsThatAreNoPatchNumberAreFingerprinted) {
  struct Case {
    const char* text;
    const char* rest;
    Version head;  // major and minor
  } cases[] = {
      {"1.", ".", {1, 0, 0}},
      {"1.2SP", "SP", {1, 2, 0}},
      {"255.255.65536", ".65536", {255, 255, 0}},
      {"4.4beta", "beta", {4, 4, 0}},
      {"1.2.3.4", ".3.4", {1, 2, 0}},
      {"3.x", ".x", {3, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_version(c.text);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->version.major, c.head.major);
    EXPECT_EQ(r->version.minor, c.head.minor);
    // A patch other than 0 keeps "4.4beta" from comparing equal to plain 4.4.
    EXPECT_NE(r->version.patch, 0);
    EXPECT_EQ(r->version.patch, version_patch_fingerprint(c.rest));
  }
  // The published XXH3-64 of the empty input is 0x2D06800538D394C2; its
  // quarters XOR-ed are 0x0112, plus one.
  EXPECT_EQ(version_patch_fingerprint(""), 0x0113);
  // The fingerprint depends on the rest alone, so "rc1" gives the same patch after 9.9 as after
  // 1.0.
  EXPECT_EQ(parse_version("9.9rc1")->version.patch, parse_version("1.0rc1")->version.patch);
}

TEST(DatatypeVersion, Refusals) {
  // The position is that of the digit that passes the limit, not the start of the number: "256" is
  // still 25 after two digits and fails at byte 2, and "99999" fails at its third digit without
  // reading on. An oversized major or minor is refused, unlike an oversized patch, which is
  // fingerprinted.
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "invalid version expression at byte 0: expected a decimal major version"},
      {"v1", "invalid version expression at byte 0: expected a decimal major version"},
      {"256", "invalid version expression at byte 2: expected a major version in 0..=255"},
      {"1.256", "invalid version expression at byte 4: expected a minor version in 0..=255"},
      {"99999", "invalid version expression at byte 2: expected a major version in 0..=255"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(message_of(parse_version(c.text)), c.message);
  }
}

// ---- Time zone ids ---------------------------------------------------------------------

TEST(DatatypeTimezone, FixedOffsets) {
  const char* kOut = "invalid timezone expression at byte 0: a fixed time zone offset must be within 24 hours of UTC";
  const char* kFrac =
      "invalid timezone expression at byte 0: a fixed time zone offset must be a whole number of minutes";
  // An accepted offset gets the id minutes + 1442: 3600 seconds is 60 minutes, so 1502, and -86340
  // seconds is -1439 minutes, so 3. Zero is the exception and maps to UTC, id 2, not 1442. The
  // range is checked before the whole-minute rule: INT32_MIN breaks both and reports the 24-hour
  // limit.
  struct Case {
    int32_t seconds;
    std::optional<uint32_t> id;
    const char* name_or_error;
  } cases[] = {
      {-86399, std::nullopt, kFrac},       {86399, std::nullopt, kFrac},      {90, std::nullopt, kFrac},
      {86400, std::nullopt, kOut},         {-86400, std::nullopt, kOut},      {INT32_MIN, std::nullopt, kOut},
      {INT32_MAX, std::nullopt, kOut},     {-86340, 3, "-23:59"},             {86340, 2881, "+23:59"},
      {0, 2, "UTC"},                       {3600, 1502, "+01:00"},            {-60, 1441, "-00:01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    auto r = timezone::fixed_offset_timezone(c.seconds);
    // A row without an id expects a refusal, so its last column holds the message. The loop moves
    // on, since there is no zone to inspect.
    if (!c.id) {
      EXPECT_EQ(message_of(r), c.name_or_error);
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id(), *c.id);
    EXPECT_EQ(timezone::timezone_name(*r), c.name_or_error);
  }
}

TEST(DatatypeTimezone, NamesAndMissingRules) {
  using timezone::Timezone;
  EXPECT_EQ(timezone::timezone_name(Timezone(1)), "NAIVE");
  // Offset ids end at 2881 (+23:59), so 2882 is the first named zone and takes entry 0 of the
  // built-in names. Reordering or extending either range shifts these ids.
  EXPECT_EQ(timezone::timezone_name(Timezone(2882)), once::builtin_zone_names()[0]);
  Text a = timezone::timezone_name_shared(Timezone(1502));
  Text b = timezone::timezone_name_shared(Timezone(1502));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.view(), "+01:00");
  EXPECT_EQ(timezone::missing_rules_error(Timezone(1502)).message(),
            "invalid timezone expression at byte 0: this build has no rules for the time zone +01:00");
}

// ---- Value checks ------------------------------------------------------------------------

TEST(DatatypeChecks, EnumText) {
  // Positions count characters, not bytes: in the fifth row a two-byte letter precedes U+0085,
  // which starts at byte 2 but is reported at 1. Tab, DEL and U+0085 are all rejected, so the
  // check reaches beyond ASCII.
  struct Case {
    std::string text;
    const char* message;  // nullptr: passes
  } cases[] = {
      {"a", nullptr},
      {"a b", nullptr},
      {"", "invalid string-enum datatype: expected a non-empty member"},
      {"a\t", "invalid string-enum datatype: expected a member with no control character, got one at 1"},
      {"\xC3\xA9\xC2\x85", "invalid string-enum datatype: expected a member with no control character, got one at 1"},
      {"ab\x7F", "invalid string-enum datatype: expected a member with no control character, got one at 2"},
      {"\xC2\xA0", nullptr},  // U+00A0 is no control character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The first argument is the noun that the message uses, as in "expected a non-empty member".
    auto st = check_enum_text("member", c.text);
    if (!c.message) {
      EXPECT_TRUE(st);
    } else {
      EXPECT_EQ(message_of(st), c.message);
    }
  }
}

// ---- Truncated display ---------------------------------------------------------------------

TEST(TruncatedDisplay, CutsAtCharacterBoundaries) {
  // The limit counts bytes of kept text; the ellipsis comes on top. "a", ", " and "b" fill 4 bytes
  // exactly and get no mark. With limit 5, "abcd" leaves one byte, which the comma of the
  // separator takes before the cut.
  struct Case {
    std::vector<const char*> pieces;
    std::size_t limit;
    const char* want;
  } cases[] = {
      {{"abc"}, 3, "abc"},
      {{"abcd"}, 3, "abc\u2026"},
      {{"a", "b"}, 4, "a, b"},
      {{"abcd", "x"}, 5, "abcd,\u2026"},
      // A cut inside a two-byte character leaves budget that a later piece
      // still uses.
      {{"a\xC3\xA9\xC3\xA9", "b"}, 4, "a\xC3\xA9,\u2026"},
      {{"\xC3\xA9"}, 1, "\u2026"},
      {{""}, 0, ""},
      {{"x"}, 0, "\u2026"},
  };
  for (const Case& c : cases) {
    std::string out;
    messages::ExcerptWriter writer(out, c.limit);
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      if (i) writer.write(", ");
      writer.write(c.pieces[i]);
    }
    // finish() has to run after the last piece and before the comparison. The ellipsis stands once
    // at the end, however many pieces were cut.
    writer.finish();
    EXPECT_EQ(out, c.want);
  }
  std::string text;
  // Without an explicit limit 64 bytes are kept, so 70 letters become 64 plus the 3 bytes of the
  // UTF-8 ellipsis.
  messages::write_excerpt(text, std::string(70, 'a'));
  EXPECT_EQ(text.size(), 64u + 3u);
  EXPECT_TRUE(text.ends_with("a\u2026"));
  std::string err;
  // The limit of 12 falls inside the word after "invalid X ": those 10 bytes plus "da" are kept.
  // Cuts respect characters, not words.
  messages::write_excerpt(err, Error::invalid_data_type("X", Text::from_static("reason")).message(), 12);
  EXPECT_EQ(err, "invalid X da\u2026");
}

}  // namespace
