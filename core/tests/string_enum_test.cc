/*
 * Follows string enums from their JSON form through member naming and the prebuilt vocabularies to
 * enums built from a logical name, which join the last two. The remaining tests cover the
 * datatypes allowed as dictionary keys and the table that turns logical names into datatypes.
 * Results are asserted to hold a value before they are read, and refusals are compared by message,
 * so a change of wording or in the order of checks shows here.
 */
#include <string>

#include "kestrum/datatype/datatype.h"
#include "kestrum/datatype/timezone_id.h"
#include "kestrum/datatype/logical_datatype.h"
#include "kestrum/enums/string_enum.h"
#include "kestrum/error/error.h"

namespace kestrum::enums {
namespace {

// If the document is accepted after all, the failure is recorded and an empty string returned, so
// the caller's loop goes on to its other cases instead of reading an error that does not exist.
std::string refusal(std::string_view document) {
  auto r = string_enum_from_json(document);
  EXPECT_FALSE(r.has_value()) << document;
  return r.has_value() ? std::string() : r.error().message();
}

std::string enum_message(std::string_view reason) { return "invalid string-enum datatype: " + std::string(reason); }

TEST(StringEnumJson, ReadsNameAndMembersInKeyOrder) {
  // Three allowances are tried at once: blanks around the document, an unknown key "x" that is
  // ignored, and members given in reverse order. "SELL" comes first in the text, but "BUY" comes
  // first in the map.
  auto e = string_enum_from_json("  {\"name\":\"Side\",\"members\":{\"SELL\":\"2\",\"BUY\":\"1\"},\"x\":3}\n");
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ(e->name, "Side");
  ASSERT_EQ(e->members.size(), 2u);
  EXPECT_EQ(e->members.begin()->first, "BUY");
  EXPECT_EQ(e->members.at(Text::from_static("SELL")), "2");
}

TEST(StringEnumJson, NoMembers) {
  // A missing "members", a null one and an empty object all mean the same thing, an enum without
  // members.
  for (std::string_view doc : {"{\"name\":\"e\"}", "{\"name\":\"e\",\"members\":null}",
                               "{\"name\":\"e\",\"members\":{}}"}) {
    auto e = string_enum_from_json(doc);
    ASSERT_TRUE(e.has_value()) << doc;
    EXPECT_TRUE(e->members.empty()) << doc;
  }
}

TEST(StringEnumJson, Refusals) {
  // The refused document is quoted only in part: 64 characters, here `["` and 62 of the 80
  // letters, followed by an ellipsis (U+2026, the bytes E2 80 A6).
  const std::string long_array = "[\"" + std::string(80, 'a') + "\"]";
  struct Case {
    std::string document;
    std::string reason;
  };
  // Several rows fix which fault is reported when there is more than one, so reordering the checks
  // in the reader would break them. Control characters include U+007F and U+0085 as well as the
  // tab. In the name made of two "é" and U+0085, the control character starts at byte 4 but is
  // reported at 2.
  const Case cases[] = {
      {"[1,2]", "expected an enum JSON object, got [1,2]"},
      {"{\"name\":7}", "expected a JSON string \"name\""},
      {"{\"members\":{}}", "expected a JSON string \"name\""},
      {"{\"name\":\"e\",\"members\":[1]}", "expected a JSON object \"members\", got [1]"},
      {"{\"name\":\"e\",\"members\":{\"X\":1}}", "expected a JSON string for the member \"X\", got 1"},
      // The smaller key is reported first, whatever the document order.
      {"{\"name\":\"e\",\"members\":{\"Z\":true,\"B\":null}}",
       "expected a JSON string for the member \"B\", got null"},
      // A bad member value is reported before a bad enum name.
      {"{\"name\":\"\",\"members\":{\"X\":1}}", "expected a JSON string for the member \"X\", got 1"},
      {"{\"name\":\"\"}", "expected a non-empty enum name"},
      {"{\"name\":\"ab\\tc\"}", "expected a enum name with no control character, got one at 2"},
      // Positions count characters, not bytes.
      {"{\"name\":\"\xC3\xA9\xC3\xA9\\u0085\"}", "expected a enum name with no control character, got one at 2"},
      {"{\"name\":\"e\",\"members\":{\"\":\"v\"}}", "expected a non-empty member name"},
      {"{\"name\":\"e\",\"members\":{\"a\\u007fb\":\"v\"}}",
       "expected a member name with no control character, got one at 1"},
      {long_array, "expected an enum JSON object, got [\"" + std::string(62, 'a') + "\xE2\x80\xA6"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.document), enum_message(c.reason)) << c.document;
}

TEST(StringEnumJson, UnparsableDocument) {
  const std::string m = refusal("{\"name\":");
  // `rfind` with position 0 tests for a prefix. What follows it describes the parse failure itself
  // and is left open.
  EXPECT_EQ(m.rfind(enum_message("expected an enum JSON document, got unparsable JSON: "), 0), 0u) << m;
}

TEST(StringEnumJson, WriterRoundTrips) {
  StringEnum e{Text::from_static("q\"uote"), {}};
  e.members.emplace(Text::from_static("A"), Text::from_static("x\\y"));
  e.members.emplace(Text::from_static("_1"), Text::from_static("1"));
  const std::string doc = string_enum_to_json(e);
  // Keys are written in sorted order at both levels, "members" before "name" and "A" before "_1",
  // so equal enums give the same text. Quotes and backslashes are escaped in names and values
  // alike.
  EXPECT_EQ(doc, "{\"members\":{\"A\":\"x\\\\y\",\"_1\":\"1\"},\"name\":\"q\\\"uote\"}");
  auto back = string_enum_from_json(doc);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, e);
}

TEST(StringEnum, MemberNames) {
  // ASCII letters are raised, and a value that starts with a digit gets a leading underscore, as
  // in "1st" to "_1ST". A trailing "-" is dropped after a letter ("-x-" gives "_X"), while a
  // trailing "_" stays ("x_" gives "X_"). Without a letter or digit there is one underscore for
  // each byte, so the two bytes of "é" give "__"; the empty value still gives "_".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"buy", "BUY"},       {"1st", "_1ST"}, {"-x-", "_X"},   {"a b", "A_B"},   {"x_", "X_"},
      {"---", "___"},       {"", "_"},       {"9", "_9"},     {"\xC3\xA9", "__"}, {"buy side", "BUY_SIDE"},
      {"00UNKNOWN", "_00UNKNOWN"},
  };
  for (const auto& [value, name] : cases) EXPECT_EQ(member_name_of_value(value), name) << value;
}

TEST(StringEnum, PrebuiltVocabularies) {
  // The lookup ignores case and blanks, as " Exchange " shows. Size 0 has two causes that cannot
  // be told apart here: "isin" is registered without a vocabulary, while "currency" is not
  // registered at all.
  const std::pair<std::string_view, std::size_t> sizes[] = {
      {"ccy", 177}, {"country", 249}, {"mic", 122}, {"exchange", 122}, {" Exchange ", 122},
      {"side", 18}, {"state", 35},    {"Time In Force", 13},           {"currency", 0}, {"isin", 0}};
  for (const auto& [name, size] : sizes) EXPECT_EQ(prebuilt_vocabulary(name).size(), size) << name;
  const auto mic = prebuilt_vocabulary("mic");
  const auto exchange = prebuilt_vocabulary("Exchange");
  // With both ends of each range given, `std::equal` also compares the lengths.
  EXPECT_TRUE(std::equal(mic.begin(), mic.end(), exchange.begin(), exchange.end()));
  // Each table is sorted with unique entries (the country and code lists are
  // given in alphabetical order), so a transcription slip shows here.
  for (std::string_view name : {"ccy", "country", "mic", "side", "state"}) {
    const auto v = prebuilt_vocabulary(name);
    // The search looks for a neighbour pair whose left entry is greater than or equal to the right
    // one. Finding none proves strictly rising order, which rules out duplicates as well.
    EXPECT_TRUE(std::adjacent_find(v.begin(), v.end(), std::greater_equal<>()) == v.end()) << name;
  }
  EXPECT_EQ(prebuilt_vocabulary("country").front(), "AD");
  EXPECT_EQ(prebuilt_vocabulary("country").back(), "ZW");
}

TEST(StringEnum, FromLogicalName) {
  auto tif = string_enum_from_logical_name("Time In Force");
  ASSERT_TRUE(tif.has_value());
  // The enum takes the folded name, not the spelling it was asked for.
  EXPECT_EQ(tif->name, "timeinforce");
  ASSERT_EQ(tif->members.size(), 13u);
  // The key has gone through the member naming rule, so "0" is filed under "_0", while the value
  // stays as it was.
  EXPECT_EQ(tif->members.at(Text::from_static("_0")), "0");
  EXPECT_EQ(tif->members.at(Text::from_static("_9")), "9");
  EXPECT_EQ(tif->members.at(Text::from_static("C")), "C");

  auto state = string_enum_from_logical_name("state");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->members.at(Text::from_static("_00UNKNOWN")), "00UNKNOWN");

  // Registered without a vocabulary: no members.
  auto isin = string_enum_from_logical_name("ISIN");
  ASSERT_TRUE(isin.has_value());
  EXPECT_EQ(isin->name, "isin");
  EXPECT_TRUE(isin->members.empty());

  // An unknown name is an error here, although asking for its vocabulary merely gave an empty one.
  // The message lists the registered names; just the two ends are compared, so names in the middle
  // may change.
  auto unknown = string_enum_from_logical_name("currency");
  ASSERT_FALSE(unknown.has_value());
  const std::string m = unknown.error().message();
  EXPECT_EQ(m.rfind("invalid logical datatype: expected a registered logical name (ccy, country, mic, ", 0), 0u) << m;
  EXPECT_NE(m.find(", data, xmldata), got \"currency\""), std::string::npos) << m;
}

TEST(DictionaryKey, IntegerKeysOnly) {
  using datatype::DataType;
  using datatype::DataTypeKindTag;
  // These are the eight kinds that the refusal message below lists; the two must change together.
  for (auto tag : {DataTypeKindTag::Int8, DataTypeKindTag::Int16, DataTypeKindTag::Int32, DataTypeKindTag::Int64,
                   DataTypeKindTag::UInt8, DataTypeKindTag::UInt16, DataTypeKindTag::UInt32,
                   DataTypeKindTag::UInt64}) {
    EXPECT_TRUE(datatype::check_dictionary_key(DataType::of(tag)).has_value()) << kind_name(tag);
  }
  // Valid as a datatype, with int32 keys and text values, but itself no integer, so it is refused
  // as a key further down.
  auto dict = datatype::dictionary_datatype(DataType::of(DataTypeKindTag::Int32),
                                            DataType::of(DataTypeKindTag::Utf8String));
  ASSERT_TRUE(dict.has_value());
  const DataType refused[] = {DataType::of(DataTypeKindTag::Boolean), DataType::of(DataTypeKindTag::Float64),
                              *datatype::decimal128_datatype(10, 2), DataType::of(DataTypeKindTag::Utf8String),
                              *dict};
  for (const DataType& key : refused) {
    auto s = datatype::check_dictionary_key(key);
    ASSERT_FALSE(s.has_value()) << key.to_string();
    EXPECT_EQ(s.error().message(),
              "invalid Dictionary datatype: expected an integer key datatype (int8, int16, int32, int64, uint8, "
              "uint16, uint32, or uint64), got " +
                  key.to_string());
  }
}

TEST(LogicalDatatype, TableFollowsTheRegisteredNames) {
  const auto names = registered_logical_names();
  const auto table = logical_datatypes();
  // The sizes must agree before the loop, which uses positions in `names` to index `table`.
  ASSERT_EQ(table.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(table[i].name, names[i]);
    // Each entry builds its datatype on demand and may fail, so every one is built once here.
    EXPECT_TRUE(table[i].make().has_value()) << names[i];
  }
}

TEST(LogicalDatatype, SpellingsFoldToOneEntry) {
  const DataType utc_ns = *datatype::datetime64_datatype(TimeUnit::Nanosecond, datatype::kUtcZoneId);
  const DataType naive_ns = *datatype::datetime64_datatype(TimeUnit::Nanosecond, datatype::kNaiveZoneId);
  // Case, spaces, "-" and "_" make no difference to the lookup. Two names may share a datatype, as
  // "MIC" and "Exchange" do, and a name can mislead: "LocalMktDate" gives a nanosecond datetime
  // without a zone, not a date.
  const std::pair<std::string_view, DataType> cases[] = {
      {"UTC_Timestamp", utc_ns},
      {"utc-timestamp", utc_ns},
      {"utc timestamp", utc_ns},
      {" Price ", DataType::of(datatype::DataTypeKindTag::Float64)},
      {"MIC", DataType::of(datatype::DataTypeKindTag::MicCode)},
      {"Exchange", DataType::of(datatype::DataTypeKindTag::MicCode)},
      {"LocalMktDate", naive_ns},
      {"language", *datatype::string_datatype(datatype::Charset::UsAscii, datatype::Layout::Fixed, 2)},
      {"XMLData", DataType::of(datatype::DataTypeKindTag::Binary)},
  };
  for (const auto& [spelling, want] : cases) {
    auto got = datatype_from_logical_name(spelling);
    ASSERT_TRUE(got.has_value()) << spelling;
    EXPECT_EQ(*got, want) << spelling << " gave " << got->to_string();
  }
  // One letter more than the registered "price" is enough to be refused, so names match whole. The
  // message quotes the spelling as it was given.
  auto refused = datatype_from_logical_name("Prices");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message().rfind(
                "invalid logical datatype: expected a registered logical name (ccy, country, mic, exchange, ", 0),
            0u)
      << refused.error().message();
  EXPECT_TRUE(refused.error().message().ends_with("xmldata), got \"Prices\"")) << refused.error().message();
}

}  // namespace
}  // namespace kestrum::enums
