/*
 * Tests the parts around the datatype core: error constructors, the ordering of types, their
 * printed text, word parsers, time spellings, builders, the child walk and the byte reader for
 * variants. Most tests are tables of cases, with expected types often parsed from text, so a break
 * in the grammar can make tests of other parts fail as well. Short helpers at the top parse, build
 * and print types for these tables. No state is kept between tests.
 */
#include <gtest/gtest.h>

#include <arrow/type.h>

#include <string>
#include <vector>

#include "kestrum/datatype/arrow_projection.h"
#include "kestrum/datatype/builders.h"
#include "kestrum/datatype/children.h"
#include "kestrum/datatype/datatype.h"
#include "kestrum/datatype/errors.h"
#include "kestrum/datatype/grammar.h"
#include "kestrum/datatype/order.h"
#include "kestrum/datatype/timezone_id.h"
#include "kestrum/variant/reader.h"
#include "kestrum/datatype/words.h"
#include "kestrum/error/rep.h"
#include "kestrum/field/errors.h"
#include "kestrum/field/field.h"

#include "support/datatype_fixtures.h"

namespace {

using namespace kestrum;
using namespace kestrum::datatype;
using Tag = DataTypeKindTag;

using kestrum::test_support::must;
// Unwraps at once, so it suits only text that is expected to parse. Cases about failures call
// parse_datatype themselves and look at the error.
DataType parse(std::string_view text) { return must(parse_datatype(text)); }
Field f(const char* name, DataType t, bool nullable = true) {
  return Field(Text::copy_unchecked(name), std::move(t), nullable);
}
DataType of(Tag t) { return DataType::of(t); }
// The child has the fixed name "item" and is nullable, so two types made here differ only in child
// type and length. The ordering cases rely on that.
DataType fss(DataType item, int32_t n) { return must(fixed_size_serie_datatype(f("item", std::move(item)), n)); }
// Prints the one-line form. The tree form needs a third argument of true and is tested separately.
std::string text(const DataType& t) {
  std::string out;
  datatype_to_text(out, t);
  return out;
}

// ---- Error constructors -------------------------------------------------------

TEST(DatatypeErrors, MessagesOfTheConstructors) {
  struct Case {
    const char* what;
    Error error;
    std::string message;
  };
  // The widths are unsigned and lie above the i32 maximum of 2147483647: the first by exactly one,
  // the second at the top of the u32 range. The message must show them as given, not wrapped to a
  // negative number.
  Case cases[] = {
      {"fixed width past i32", error_fixed_width("bytes", 2147483648u),
       "invalid bytes datatype: fixed width 2147483648 is outside the i32 range Arrow counts in"},
      {"fixed width of a string", error_fixed_width("string", 4294967295u),
       "invalid string datatype: fixed width 4294967295 is outside the i32 range Arrow counts in"},
      {"extension metadata", field::error_extension_metadata(Error::parse("json", 2, Text::from_static("bad"))),
       "invalid metadata value for \"ARROW:extension:metadata\": invalid json expression at byte 2: bad"},
      {"identifier overflow", field::error_field_identifier_overflow("qty"),
       "invalid record value at $.qty: expected a field identifier below 2147483647, got an overflow"},
  };
  for (Case& c : cases) EXPECT_EQ(c.error.message(), c.message) << c.what;
}

TEST(DatatypeErrors, NestedTextFailuresMoveIntoTheOuterText) {
  std::string outer = "0123456789'abcdefgh'";
  // The quote sits at byte 10 of the outer text, so the nested text starts at 11. An inner
  // position of 3 therefore becomes 10 + 1 + 3 = 14, and the excerpt of the outer text is added to
  // the reason.
  Error moved = error_near_reanchored(outer, 10, Error::parse("datatype", 3, Text::from_static("inner reason")));
  const auto* p = error_as<errors::Parse>(moved);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->position, 14u);
  EXPECT_EQ(p->reason.view().substr(0, 20), "inner reason; near \"");

  // This error has no position of its own. It becomes a parse error at byte 11, the first
  // character after the quote, with its full message as the reason.
  Error other = error_near_reanchored(outer, 10, Error::unknown_data_type(Text::from_static("zz")));
  const auto* q = error_as<errors::Parse>(other);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->position, 11u);
  EXPECT_EQ(q->reason.view().substr(0, 28), "unknown datatype \"zz\"; near ");

  // Through the grammar: a quoted nested type whose own text fails.
  auto r = parse_datatype("serie('int8(')");
  ASSERT_FALSE(r);
  EXPECT_EQ(error_as<errors::Parse>(r.error())->target.view(), "datatype");
}

TEST(DatatypeErrors, ExplicitFieldFormWithoutNameOrType) {
  struct Case {
    const char* text;
    const char* reason_start;
  };
  // Here the name is either written or supplied by the serie, so the missing type is what gets
  // reported, whatever other properties are present.
  Case cases[] = {
      {"struct(field{name: a})", "Arrow field is missing dtype"},
      {"serie(field{nullable: true})", "Arrow field is missing dtype"},
  };
  for (const Case& c : cases) {
    auto r = parse_datatype(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().message().find(c.reason_start), std::string::npos) << r.error().message();
  }
}

// ---- Order --------------------------------------------------------------------

TEST(DatatypeOrder, PairsInOrder) {
  // The two zones are ordered by name: "+05:30" comes before "UTC" because '+' sorts below 'U'.
  // The case that uses them would fail if the numeric ids were compared and UTC had the lower one.
  uint32_t utc = kUtcZoneId;
  uint32_t plus = *parse_timezone_id("+05:30");
  struct Case {
    const char* what;
    DataType less;
    DataType greater;
  };
  // Many pairs are built so that a later criterion points the other way, which proves the order of
  // criteria. A serie of int8 with size 9 precedes one of int16 with size 2, so the child decides
  // first; decimal64(18,0) precedes decimal128(1,0), so width beats precision; and a sparse union
  // with id 5 precedes a dense one with id 0, so the mode beats the members.
  Case cases[] = {
      {"int64 before uint8", of(Tag::Int64), of(Tag::UInt8)},
      {"float64 before datetime64", of(Tag::Float64), parse("datetime64(ms)")},
      {"binary layouts before utf8", parse("sized_binary(1000)"), of(Tag::Utf8String)},
      {"utf8 before country", of(Tag::Utf8String), of(Tag::Country)},
      {"utf8 before large_utf8", of(Tag::Utf8String), of(Tag::LargeUtf8String)},
      {"large_utf8 before utf8_view", of(Tag::LargeUtf8String), of(Tag::Utf8StringView)},
      {"fixed_utf8 by width", parse("fixed_utf8(4)"), parse("fixed_utf8(8)")},
      {"fixed_binary before any sized_binary", parse("fixed_binary(8)"), parse("sized_binary(1)")},
      {"decimal by precision", parse("decimal128(10,2)"), parse("decimal128(12,0)")},
      {"decimal by scale", parse("decimal128(10,-1)"), parse("decimal128(10,2)")},
      {"decimal64 before decimal128", parse("decimal64(18,0)"), parse("decimal128(1,0)")},
      {"urn before sorted_map", of(Tag::Urn), parse("map(utf8, int8, true)")},
      {"sorted_map before unit", parse("map(utf8, int8, true)"), of(Tag::Unit)},
      {"zones by name, not by id", must(datetime64_datatype(TimeUnit::Second, plus)),
       must(datetime64_datatype(TimeUnit::Second, utc))},
      {"unit before zone", must(datetime64_datatype(TimeUnit::Second, utc)),
       must(datetime64_datatype(TimeUnit::Millisecond, plus))},
      {"fixed_size_serie by child before size", fss(of(Tag::Int8), 9), fss(of(Tag::Int16), 2)},
      {"fixed_size_serie size as unsigned", fss(of(Tag::Int8), 2), fss(of(Tag::Int8), 3)},
      {"struct prefix first", parse("struct(a int8)"), parse("struct(a int8, b int8)")},
      {"union mode first", must(union_datatype({UnionMember{5, f("b", of(Tag::Int8))}}, UnionMode::Sparse)),
       must(union_datatype({UnionMember{0, f("a", of(Tag::Int8))}}, UnionMode::Dense))},
      {"dictionary key then value", parse("dictionary(int8,utf8)"), parse("dictionary(int16,binary)")},
      {"geometry crs bytewise", parse("geometry(\"EPSG:4326\")"), parse("geometry")},
      {"geography algorithm absent first", parse("geography(\"EPSG:4326\")"),
       parse("geography(\"EPSG:4326\",\"karney\")")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare_variant_payloads(c.less, c.greater), std::strong_ordering::less) << c.what;
    // Comparing in reverse as well catches an ordering that answers "less" both ways, which would
    // break sorting and ordered containers.
    EXPECT_EQ(compare_variant_payloads(c.greater, c.less), std::strong_ordering::greater) << c.what;
    EXPECT_TRUE(c.less < c.greater) << c.what;
  }
}

TEST(DatatypeOrder, KindsWithoutOrderedParametersAreEqual) {
  for (Tag t : {Tag::Timezone, Tag::MimeType, Tag::Variant, Tag::Side}) {
    EXPECT_EQ(compare_variant_payloads(of(t), of(t)), std::strong_ordering::equal);
  }
  // Two spellings of one type: precision 0 means seconds, and "with time zone" means UTC.
  EXPECT_EQ(compare_variant_payloads(parse("datetime64(s,\"UTC\")"), parse("timestamp(0) with time zone")),
            std::strong_ordering::equal);
}

TEST(DatatypeOrder, DecimalParameters) {
  // The first number is 0 for decimal32 and 3 for decimal256, followed by precision and scale. A
  // negative scale is kept as it is, and a type that is not a decimal gives an empty optional.
  EXPECT_EQ(decimal_parameters(parse("decimal32(9,2)")), (DecimalParameters{0, 9, 2}));
  EXPECT_EQ(decimal_parameters(parse("decimal256(70,-5)")), (DecimalParameters{3, 70, -5}));
  EXPECT_FALSE(decimal_parameters(of(Tag::Int64)).has_value());
}

// ---- Text and words -----------------------------------------------------------

TEST(DatatypeText, OneLineForms) {
  struct Case {
    DataType t;
    const char* text;
  };
  // Defaults are left out when printing: geometry with "OGC:CRS84" is just "geometry". The
  // comparison is exact, so "ogc:crs84" counts as a different value and stays. With a non-default
  // algorithm the default reference system is printed after all, because the algorithm is the
  // second argument and needs the first before it.
  Case cases[] = {
      {parse("decimal128(38,10)"), "decimal128(38,10)"},
      {parse("decimal64(10,-2)"), "decimal64(10,-2)"},
      {parse("fixed_utf8(16)"), "fixed_utf8(16)"},
      {parse("time64(ns)"), "time64(ns)"},
      {parse("interval(month_day_nano)"), "interval(month_day_nano)"},
      {parse("datetime64(ms)"), "datetime64(ms)"},
      {parse("datetime64(ms, \"+05:30\")"), "datetime64(ms,\"+05:30\")"},
      {parse("geometry(\"OGC:CRS84\")"), "geometry"},
      {parse("geometry(\"ogc:crs84\")"), "geometry(\"ogc:crs84\")"},
      {parse("geometry(\"a\\\"b\\\\c\")"), "geometry(\"a\\\"b\\\\c\")"},
      {parse("geography(\"OGC:CRS84\",\"karney\")"), "geography(\"OGC:CRS84\",\"karney\")"},
      {parse("geography(\"OGC:CRS84\",\"spherical\")"), "geography"},
      {must(union_datatype({}, UnionMode::Sparse)), "union(sparse)"},
      {must(union_datatype({}, UnionMode::Dense)), "union(dense)"},
      {struct_datatype({}), "struct()"},
      {parse("dictionary(int8,utf8)"), "dictionary(int8,utf8)"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(c.t), c.text);
  // The text in between spells out the entries field in full, so only the start and the flag at
  // the end are checked. The flag is printed for unsorted maps too.
  std::string sorted = text(parse("map(utf8, int8, true)"));
  std::string plain = text(parse("map(utf8, int8)"));
  EXPECT_EQ(sorted.substr(0, 4), "map(");
  EXPECT_NE(sorted.find(",keys_sorted=true)"), std::string::npos);
  EXPECT_NE(plain.find(",keys_sorted=false)"), std::string::npos);
}

TEST(DatatypeText, AlternateFormIsTheTree) {
  DataType t = parse("struct(a int8, b utf8)");
  std::string tree;
  datatype_to_text(tree, t, true);
  EXPECT_NE(tree, text(t));
  // The one-line forms hold no line break, so finding one shows that the flag really selected the
  // other layout.
  EXPECT_NE(tree.find('\n'), std::string::npos);
}

TEST(DatatypeWords, UnionModes) {
  struct Case {
    const char* text;
    std::optional<UnionMode> mode;
  };
  // Case and surrounding whitespace are ignored, including the wide space U+3000, which lies
  // outside ASCII. Other characters are not skipped, so "dense," is refused, as is an empty text.
  Case cases[] = {{"  Dense ", UnionMode::Dense}, {"SPARSE", UnionMode::Sparse}, {"\u3000sparse\n", UnionMode::Sparse},
                  {"dense,", std::nullopt},     {"", std::nullopt}};
  for (const Case& c : cases) {
    auto r = parse_union_mode(std::string_view(c.text));
    if (c.mode) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, *c.mode);
    } else {
      ASSERT_FALSE(r) << c.text;
      // The message quotes the input as it was given and lists the accepted words.
      EXPECT_EQ(r.error().message(), std::string("invalid union mode expression at byte 0: expected one of sparse, "
                                                 "dense, got \"") +
                                         c.text + "\"");
    }
  }
}

TEST(DatatypeWords, DatatypeIds) {
  EXPECT_EQ(*parse_datatype_id("INT8"), DataTypeId::Int8);
  // Pins the numeric value of the id that "list" resolves to, so a change in the numbering of the
  // enum fails here.
  EXPECT_EQ(static_cast<int>(*parse_datatype_id("list")), 145);
  auto bad = parse_datatype_id("nonsense");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown datatype \"nonsense\"");
}

// ---- The time and timestamp words of the grammar ----------------------------------

TEST(DatatypeGrammarTime, PrecisionsAndUnits) {
  struct Case {
    const char* text;
    const char* result;  // the text of the type, or the start of the error message
  };
  // The precision selects both unit and storage width: 0 and 3 give 32-bit seconds and
  // milliseconds, 9 gives 64-bit nanoseconds, and no precision means microseconds. The positions
  // count from zero, so in time(3] the wrong bracket is at byte 6.
  Case cases[] = {
      {"time", "time64(us)"},
      {"time(0)", "time32(s)"},
      {"time[3]", "time32(ms)"},
      {"time<9>", "time64(ns)"},
      {"time(10)", "invalid datatype expression at byte 5: temporal precision must be between 0 and 9"},
      {"time(day)", "invalid datatype expression at byte 5: invalid Time datatype: unit must be a temporal resolution"},
      {"time(3]", "invalid datatype expression at byte 6: expected ')'"},
  };
  for (const Case& c : cases) {
    auto r = parse_datatype(c.text);
    std::string got = r ? text(*r) : r.error().message();
    // Only as many characters as the expectation has are compared, because an error message goes
    // on with an excerpt of the input.
    EXPECT_EQ(got.substr(0, std::string_view(c.result).size()), c.result) << c.text;
  }
}

TEST(DatatypeGrammarTime, ZoneWordsOverrideAZoneGivenInside) {
  uint32_t ny = *lookup_named_timezone("America/New_York");
  struct Case {
    const char* text;
    uint32_t zone;
  };
  // The words after the type win over a zone in the brackets: "with time zone" sets UTC and
  // "without time zone" removes the zone, even where New York was named. The first case has no
  // such words and keeps its zone.
  Case cases[] = {
      {"timestamp(6, 'America/New_York')", ny},
      {"timestamp(6, 'America/New_York') with time zone", kUtcZoneId},
      {"timestamp(6, \"+05:30\") with time zone", kUtcZoneId},
      {"timestamp with time zone", kUtcZoneId},
      {"timestamp(6) with time zone", kUtcZoneId},
      {"timestamp(6, 'America/New_York') without time zone", kNaiveZoneId},
      {"timestamp without time zone", kNaiveZoneId},
  };
  for (const Case& c : cases) {
    DataType t = parse(c.text);
    ASSERT_EQ(t.tag(), Tag::DateTime64) << c.text;
    // Holds for the cases without a precision too, since a bare timestamp defaults to 6 digits.
    EXPECT_EQ(t.unit(), TimeUnit::Microsecond) << c.text;
    EXPECT_EQ(timezone_id_name(t.timezone()), timezone_id_name(c.zone)) << c.text;
  }
}

// ---- Builders -------------------------------------------------------------------

TEST(DatatypeBuilders, StructsFromFields) {
  EXPECT_EQ(must(struct_type_from_fields(std::vector<Field>{})).struct_fields().size(), 0u);
  EXPECT_EQ(text(must(struct_type_from_fields({f("a", of(Tag::Int8))}))), text(parse("struct(a int8)")));
  // Names are compared exactly, so "a" and "A" can stand side by side in one struct.
  auto both = struct_type_from_field_pair(f("a", of(Tag::Int8)), f("A", of(Tag::Int8)));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->struct_fields()[1].name().view(), "A");

  struct Case {
    const char* what;
    Result<DataType> r;
    const char* message;
  };
  // Both names occur twice, and the second "a" comes before the second "b", so the message must
  // name "a". The repeated "a" has another type, which shows that the name alone makes a
  // duplicate.
  std::vector<Field> abab{f("a", of(Tag::Int8)), f("b", of(Tag::Int8)), f("a", of(Tag::Int16)), f("b", of(Tag::Int8))};
  Case cases[] = {
      {"pair", struct_type_from_field_pair(f("x", of(Tag::Int8)), f("x", of(Tag::Utf8String))),
       "invalid StructType datatype: duplicate field name \"x\""},
      {"a, b, a, b names a", struct_type_from_fields(abab),
       "invalid StructType datatype: duplicate field name \"a\""},
  };
  for (Case& c : cases) {
    ASSERT_FALSE(c.r) << c.what;
    EXPECT_EQ(c.r.error().message(), c.message) << c.what;
  }
  std::vector<Field> ordered{f("z", of(Tag::Int8)), f("a", of(Tag::Int8))};
  // Fields keep the order they were given in and are not sorted by name; "z" stays ahead of "a".
  DataType kept = must(struct_type_from_fields(ordered));
  EXPECT_EQ(kept.struct_fields()[0].name().view(), "z");
}

// Variant members are numbered 0, 1, 2, ... whatever ids they came with.
Result<DataType> variant_of(std::vector<Field> fields) {
  std::vector<UnionMember> members;
  // Each member gets the same id 9, which a union that kept its ids would refuse as a duplicate.
  // Moving the fields out is harmless to callers, because the vector was passed by value; the test
  // below adds to its own vector and passes it again.
  for (Field& field : fields) members.push_back(UnionMember{9, std::move(field)});
  return variant_from_members(std::move(members));
}

TEST(DatatypeBuilders, UnionsAndVariants) {
  std::vector<Field> many;
  for (int i = 0; i < 128; ++i) many.push_back(f(("m" + std::to_string(i)).c_str(), of(Tag::Int8)));
  DataType v = must(variant_of(many));
  EXPECT_EQ(v.union_mode(), UnionMode::Dense);
  // The last of 128 members gets id 127, although it came in with 9.
  EXPECT_EQ(v.union_members().back().type_id, 127);
  many.push_back(f("m0", of(Tag::Int8)));  // also a repeated name: the count is refused first
  auto over = variant_of(many);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "invalid Variant datatype: a variant cannot contain more than 128 members");

  DataType none = must(variant_of({}));
  EXPECT_EQ(text(none), "union(dense)");
  // A variant without members is a dense union that holds no block, so code that reads the block
  // must allow for null.
  EXPECT_EQ(none.block(), nullptr);

  auto twins = variant_of({f("a", of(Tag::Int8)), f("a", of(Tag::Utf8String))});
  ASSERT_FALSE(twins);
  // The count is checked under the name Variant, but duplicate names are found by the union rules,
  // so this message says Union.
  EXPECT_EQ(twins.error().message(), "invalid Union datatype: duplicate field name \"a\"");

  // For a plain union the ids are kept as given and the members stay in their order: 5 comes
  // before 2.
  DataType sparse = must(union_datatype({UnionMember{5, f("a", of(Tag::Int8))}, UnionMember{2, f("b", of(Tag::Utf8String))}},
                                      UnionMode::Sparse));
  EXPECT_EQ(sparse.union_members()[0].type_id, 5);
  EXPECT_EQ(sparse.union_members()[1].field.name().view(), "b");
  auto negative = union_datatype({UnionMember{-1, f("a", of(Tag::Int8))}}, UnionMode::Dense);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().message(), "invalid Union datatype: type id must be non-negative: -1");
}

TEST(DatatypeBuilders, ChildWalk) {
  struct Case {
    DataType t;
    std::vector<std::string> names;
  };
  // Union children come in stored order, not by id, so x with id 3 precedes y with id 1. A
  // dictionary has key and value types but no child fields, so its walk is empty, like that of
  // int8.
  Case cases[] = {
      {parse("struct(a int8, b utf8, c int8)"), {"a", "b", "c"}},
      {parse("serie(int8)"), {"item"}},
      {parse("run_end_encoded(int32, utf8)"), {"run_ends", "values"}},
      {must(union_datatype({UnionMember{3, f("x", of(Tag::Int8))}, UnionMember{1, f("y", of(Tag::Int8))}}, UnionMode::Sparse)),
       {"x", "y"}},
      {parse("dictionary(int8,utf8)"), {}},
      {of(Tag::Int8), {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    // child_at returns null once the position is past the last child, which ends the loop. A type
    // without children ends it at position 0.
    for (std::size_t pos = 0; const Field* child = child_at(c.t, pos); ++pos) got.emplace_back(child->name().view());
    EXPECT_EQ(got, c.names) << text(c.t);
  }
}

// ---- Variant payloads -------------------------------------------------------------

TEST(VariantByteReads, ExactlyEnoughAndOneShort) {
  // Seventeen bytes, each holding its index plus one. None is zero, so building the string from a
  // literal does not cut it short.
  std::string bytes = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11";
  // Starting at position 1 leaves exactly 16 bytes. The read covers indexes 1 to 16, that is the
  // values 0x02 to 0x11, and moves the position to 17, the end of the data.
  variant::VariantReader r{bytes, nullptr, 1};
  auto sixteen = variant::read_variant_bytes(r, 16);
  ASSERT_TRUE(sixteen);
  EXPECT_EQ(sixteen->front(), '\x02');
  EXPECT_EQ(sixteen->back(), '\x11');
  EXPECT_EQ(r.position, 17u);

  // From position 10 only 7 bytes are left, so a read of 8 is one too many.
  variant::VariantReader s{bytes, nullptr, 10};
  auto eight = variant::read_variant_bytes(s, 8);
  ASSERT_FALSE(eight);
  EXPECT_EQ(eight.error().message(), "invalid variant data at byte 10: 8 bytes announced, fewer held");
  // A refused read must leave the position where it was. The following read of 4 depends on this:
  // it starts at index 10 again and ends with index 13, whose value is 0x0e.
  EXPECT_EQ(s.position, 10u);
  auto four = variant::read_variant_bytes(s, 4);
  ASSERT_TRUE(four);
  EXPECT_EQ(four->back(), '\x0e');
}

}  // namespace
