/*
 * Checks whole data types, default values, nestedness and variant encoding through table-driven
 * tests. The small builders at the top assemble types, some by writing raw parameters so that
 * invalid ones can exist at all, and the tests hand them to the entry points and compare exact
 * messages or printed values. Default values go through a round trip: the scalar built for a type
 * is shown as text, then given back to the default test, which must accept it. The second
 * namespace encodes scalars and compares the metadata and value bytes as hex. The tests share
 * constant inputs but no mutable state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "kestrum/value/entry_points.h"
#include "kestrum/datatype/kind_checks.h"
#include "kestrum/datatype/params.h"
#include "kestrum/error/rep.h"
#include "kestrum/field/field.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/variant/encode.h"

namespace kestrum::datatype {
namespace {

using scalar::ScalarKind;
using Tag = DataTypeKindTag;

DataType of(Tag tag) { return DataType::of(tag); }
// Fields are nullable unless a caller passes false, so non-null run ends, map keys and entries are
// marked at the call.
Field field(std::string_view name, DataType t, bool nullable = true) {
  return Field(Text::copy_unchecked(name), std::move(t), nullable);
}
// Data types as a reader could hand them over, parameters unchecked.
DataType raw(Tag tag, uint8_t byte = 0, uint32_t word = 0) { return DataType::from_raw({tag, byte, 0, word}); }
DataType unit_type(Tag tag, TimeUnit unit) { return raw(tag, static_cast<uint8_t>(unit)); }
DataType decimal(Tag tag, uint8_t precision, int8_t scale) { return DataType::from_raw({tag, precision, scale, 0}); }
// Puts the key and value straight into the parameter block with no check on either, so a text key
// or a bad value type gets as far as the function under test.
DataType raw_dictionary(DataType key, DataType value) {
  return DataType::from_raw({Tag::Dictionary, 0, 0, 0,
                             Arc<ParamBlock>::make(ParamBlock{DictionaryType{std::move(key), std::move(value)}})});
}
// Takes the entries field as given, nullable or not, for the same reason as raw_dictionary.
DataType raw_map(Field entries) {
  return DataType::from_raw({Tag::Map, 0, 0, 0, Arc<ParamBlock>::make(ParamBlock{MapType{std::move(entries)}})});
}
// The nullable argument concerns the entries field itself; the key inside is non-null and the
// value nullable whatever it is.
Field entries_of(DataType key, DataType value, bool nullable = false) {
  return field("entries", struct_datatype({field("key", std::move(key), false), field("value", std::move(value))}),
               nullable);
}
DataType serie(DataType item) { return serie_datatype(Tag::Serie, field("item", std::move(item))); }
// The builder's result is dereferenced without a test, so callers must pass a values type it
// accepts. Bad parameters inside that type are left for validate_datatype to find.
DataType run_ends(DataType values, bool nullable = true) {
  return *run_end_datatype(field("run_ends", of(Tag::Int32), false), field("values", std::move(values), nullable));
}
// Member ids come from the caller and need not start at 0 or be consecutive; the default value
// tests use gaps to tell an id from a position. The result is dereferenced untested, as in
// run_ends.
DataType union_of(std::vector<UnionMember> members) { return *union_datatype(std::move(members), UnionMode::Sparse); }

// The stock bad type: Time32 takes seconds or milliseconds, and this one says microseconds. The
// cases place it at various depths, and since the message carries no path, kTime32Reason is
// expected unchanged wherever it sits.
const DataType kTime32Micro = unit_type(Tag::Time32, TimeUnit::Microsecond);
const std::string kTime32Reason = "invalid Time32 datatype: unit must be second or millisecond";

// Folds success and failure into one string, so a table needs a single expected column for
// accepted and refused types.
std::string outcome(const Status& st) { return st ? std::string("ok") : st.error().message(); }

// Null, integers and sequences as the cases read them; other kinds by name.
std::string show(const Scalar& v) {
  if (v.is_null()) return "null";
  if (scalar::is_integer_kind(v.kind()))
    return std::string(scalar::scalar_kind_name(v)) + " " + *scalar::scalar_payload_display(v);
  // Kinds past this point print their name without a payload, so two different strings would look
  // alike here. The tables keep to integers and nulls where the value matters.
  if (!scalar::is_serie_kind(v.kind())) return std::string(scalar::scalar_kind_name(v));
  std::string out = "[";
  for (const Scalar& item : v.serie_items()) {
    // The opening bracket already counts as one character, so the separator is skipped before the
    // first item. A union default of two items comes out as "[i64 3, i8 0]".
    if (out.size() > 1) out += ", ";
    out += show(item);
  }
  return out + "]";
}

// ---- The parameter check of a whole data type ------------------------------------

TEST(ValidateDatatype, RulesByKind) {
  struct Case {
    const char* label;
    DataType type;
    std::string expected;
  };
  // Several rows hold two faults on purpose, and the message tells which rule ran first. A struct
  // with two fields named "a", one of them the bad Time32, must report the repeated name; a
  // dictionary with a text key and a bad value must report the key. Reordering the checks in
  // validate_datatype would break these rows even though the types stay refused.
  const Case cases[] = {
      {"time32 of microseconds", kTime32Micro, kTime32Reason},
      {"time64 of seconds", unit_type(Tag::Time64, TimeUnit::Second),
       "invalid Time64 datatype: unit must be microsecond or nanosecond"},
      {"datetime64 of days", unit_type(Tag::DateTime64, TimeUnit::Day),
       "invalid datetime64 datatype: unit must be a temporal resolution"},
      {"duration of days", unit_type(Tag::Duration32, TimeUnit::Day), "ok"},
      {"interval of seconds", unit_type(Tag::Interval, TimeUnit::Second),
       "invalid Interval datatype: unit must be an interval layout"},
      {"duration of an interval layout", unit_type(Tag::Duration64, TimeUnit::MonthDayNano),
       "invalid Duration64 datatype: unit must be day, second, millisecond, microsecond, or nanosecond"},
      {"fixed_binary of width 0", raw(Tag::FixedBinary), "invalid bytes datatype: expected a width of at least one byte, got 0"},
      {"fixed_utf8 of width 0", raw(Tag::FixedUtf8String),
       "invalid string datatype: expected a width of at least one byte, got 0"},
      {"binary", of(Tag::Binary), "ok"},
      {"utf8", of(Tag::Utf8String), "ok"},
      {"decimal32 of precision 10", decimal(Tag::Decimal32, 10, 0),
       "invalid Decimal32 datatype: precision must be between 1 and 9: 10"},
      {"decimal256 of precision 76", decimal(Tag::Decimal256, 76, 2), "ok"},
      {"struct repeating a name",
       struct_datatype({field("a", of(Tag::Int8)), field("b", of(Tag::Int8)), field("a", of(Tag::Utf8String))}),
       "invalid Struct datatype: duplicate field name \"a\""},
      {"names are checked before the children",
       struct_datatype({field("a", kTime32Micro), field("a", of(Tag::Int8))}),
       "invalid Struct datatype: duplicate field name \"a\""},
      {"a struct child's own parameters", struct_datatype({field("a", of(Tag::Int8)), field("b", kTime32Micro)}),
       kTime32Reason},
      // The key is refused before the value is looked at.
      {"dictionary with a text key", raw_dictionary(of(Tag::Utf8String), kTime32Micro),
       "invalid Dictionary datatype: expected an integer key datatype (int8, int16, int32, int64, uint8, uint16, "
       "uint32, or uint64), got utf8"},
      {"dictionary of a bad value", raw_dictionary(of(Tag::Int8), kTime32Micro), kTime32Reason},
      {"dictionary of a dictionary of a bad value",
       raw_dictionary(of(Tag::Int16), raw_dictionary(of(Tag::Int8), kTime32Micro)), kTime32Reason},
      {"dictionary of a struct repeating a name",
       raw_dictionary(of(Tag::Int8), struct_datatype({field("x", of(Tag::Int8)), field("x", of(Tag::Int8))})),
       "invalid Struct datatype: duplicate field name \"x\""},
      {"dictionary of utf8", raw_dictionary(of(Tag::UInt32), of(Tag::Utf8String)), "ok"},
      {"map whose value is bad", raw_map(entries_of(of(Tag::Utf8String), kTime32Micro)), kTime32Reason},
      {"map entries are checked before their children", raw_map(entries_of(of(Tag::Utf8String), kTime32Micro, true)),
       "invalid Map datatype: entries field must be non-null"},
      {"run-end values", run_ends(raw(Tag::SizedBinary)),
       "invalid bytes datatype: expected a width of at least one byte, got 0"},
      {"union member", union_of({{0, field("a", of(Tag::Int8))}, {1, field("b", kTime32Micro)}}), kTime32Reason},
      {"serie of serie", serie(serie(unit_type(Tag::Interval, TimeUnit::Day))),
       "invalid Interval datatype: unit must be an interval layout"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(validate_datatype(c.type)), c.expected) << c.label;
  }
}

TEST(ValidateDatatype, FailuresAreInvalidDataTypeWithTheKindAsListed) {
  // The error's parts are read separately here, whereas the table above sees them joined: kind
  // "Struct" and the reason make "invalid Struct datatype: duplicate field name ...".
  Status st = validate_datatype(struct_datatype({field("n", of(Tag::Int8)), field("n", of(Tag::Int8))}));
  ASSERT_FALSE(st);
  // error_as gives a null pointer when the error is of another type, so the pointer is asserted
  // before its fields are read.
  const auto* e = error_as<errors::InvalidDataType>(st.error());
  ASSERT_NE(e, nullptr) << st.error().message();
  EXPECT_EQ(e->kind.view(), "Struct");
  EXPECT_EQ(e->reason.view(), "duplicate field name \"n\"");
}

TEST(ValidateDatatype, TheFieldKindCheckStaysNarrower) {
  // A field's kind check reads its own parameters and its children's; the
  // stricter rules belong to the data type check.
  struct Case {
    const char* label;
    DataType type;
  };
  // Types that break a rule of the data type check but not of the field check. If check_field_kind
  // began to refuse one of them, or validate_datatype to let one through, the two would no longer
  // differ as this test requires.
  const Case cases[] = {
      {"repeated child names", struct_datatype({field("a", of(Tag::Int8)), field("a", of(Tag::Int8))})},
      {"dictionary value", raw_dictionary(of(Tag::Int8), kTime32Micro)},
      {"map value", raw_map(entries_of(of(Tag::Utf8String), kTime32Micro))},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(check_field_kind(field("f", c.type))) << c.label;
    EXPECT_FALSE(validate_datatype(c.type)) << c.label;
  }
}

// ---- Default values ----------------------------------------------------------------

TEST(DefaultEntryPoints, DefaultsOfValidTypes) {
  // The branch is the id of the chosen union member, and nullopt when the type does not resolve to
  // a union.
  struct Case {
    const char* label;
    DataType type;
    std::string scalar;
    std::optional<int8_t> branch;
  };
  // A union default prints as its member id followed by that member's default. With ids 3 and 5
  // the first member gives 3, not position 0. With a null member 2 and a uint16 member 7, the null
  // is passed over and 7 is chosen. A dictionary is looked through, so its union value still
  // reports branch 4, but a struct holding a union reports none, although its default contains the
  // union's pair.
  const Case cases[] = {
      {"int32", of(Tag::Int32), "i32 0", std::nullopt},
      {"null", of(Tag::Null), "null", std::nullopt},
      {"union takes its first member", union_of({{3, field("a", of(Tag::Int8))}, {5, field("b", of(Tag::Utf8String))}}),
       "[i64 3, i8 0]", 3},
      {"union prefers a value to a null", union_of({{2, field("n", of(Tag::Null))}, {7, field("v", of(Tag::UInt16))}}),
       "[i64 7, u16 0]", 7},
      {"dictionary of a union", raw_dictionary(of(Tag::Int8), union_of({{4, field("a", of(Tag::Int64))}})),
       "[i64 4, i64 0]", 4},
      {"struct holding a union", struct_datatype({field("u", union_of({{1, field("a", of(Tag::Int8))}}), false)}),
       "[[i64 1, i8 0]]", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Result<Scalar> value = default_scalar_entry(c.type);
    // An assertion rather than an expectation, because the scalar is dereferenced next and again
    // in the default test below.
    ASSERT_TRUE(value) << value.error().message();
    EXPECT_EQ(show(*value), c.scalar);
    Result<std::optional<int8_t>> branch = default_union_branch(c.type);
    ASSERT_TRUE(branch) << branch.error().message();
    EXPECT_EQ(*branch, c.branch);
    // Closes the round trip: the value just built for the type has to be recognized as that type's
    // default.
    Result<bool> is_default = is_default_value_entry(c.type, *value);
    ASSERT_TRUE(is_default) << is_default.error().message();
    EXPECT_TRUE(*is_default);
  }
}

TEST(DefaultEntryPoints, TheDefaultTest) {
  struct Case {
    DataType type;
    Scalar value;
    bool expected;
  };
  // A null is the default of the Null type alone in this table; for int32 it is a valid question
  // with the answer false, not an error.
  const Case cases[] = {
      {of(Tag::Int32), Scalar::i32(0), true},
      {of(Tag::Int32), Scalar::i32(1), false},
      {of(Tag::Int32), Scalar::null(), false},
      {of(Tag::Null), Scalar::null(), true},
  };
  for (const Case& c : cases) {
    Result<bool> got = is_default_value_entry(c.type, c.value);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.expected) << c.type.to_string() << " " << show(c.value);
  }
}

TEST(DefaultEntryPoints, RefusalsBeforeAnythingIsBuilt) {
  DataType deep = of(Tag::Int8);
  // Wraps int8 in 64 series, so the types nest 65 deep with the leaf counted, past the limit of
  // 64.
  for (int i = 0; i < 64; ++i) deep = serie(deep);
  struct Case {
    const char* label;
    DataType type;
    std::string expected;
  };
  // Ordered by the stage that refuses: nesting limits, then parameters, then the planning of the
  // value. The last row passes the parameter check, but its run-end values are of the Null type in
  // a non-null field, so no default can be made. The dictionary row is one that check_field_kind
  // would accept, which shows the entry points use the fuller check.
  const Case cases[] = {
      {"the limits come first", deep, "invalid DefaultValue datatype: $: schema nesting exceeds the hard limit of 64"},
      {"a parameter refusal", kTime32Micro, kTime32Reason},
      {"a refusal only the full check sees", raw_dictionary(of(Tag::Int8), kTime32Micro), kTime32Reason},
      {"repeated names", struct_datatype({field("a", of(Tag::Int8)), field("a", of(Tag::Int8))}),
       "invalid Struct datatype: duplicate field name \"a\""},
      {"a planner refusal", run_ends(of(Tag::Null), false),
       "invalid DefaultValue datatype: $: run-end values have no constructible logical default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Result<Scalar> value = default_scalar_entry(c.type);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().message(), c.expected);
    // The null is only a filler. The type has to be refused before the value is compared, so the
    // message must equal the one default_scalar_entry gave.
    Result<bool> is_default = is_default_value_entry(c.type, Scalar::null());
    ASSERT_FALSE(is_default);
    EXPECT_EQ(is_default.error().message(), c.expected);
    Result<std::optional<int8_t>> branch = default_union_branch(c.type);
    ASSERT_FALSE(branch);
    EXPECT_EQ(branch.error().message(), c.expected);
  }
}

// ---- Nested data types ---------------------------------------------------------------

TEST(IsNestedDatatype, SeenThroughWrappers) {
  struct Case {
    const char* label;
    DataType type;
    bool nested;
  };
  // Dictionary and run-end encodings count as nested when the values they wrap are, and the last
  // row looks through both at once. The dictionaries come from the checked builder here, since
  // these types are meant to be valid.
  const Case cases[] = {
      {"int32", of(Tag::Int32), false},
      {"utf8", of(Tag::Utf8String), false},
      {"variant", of(Tag::Variant), true},
      {"serie", serie(of(Tag::Int8)), true},
      {"map", *map_entries_field(of(Tag::Utf8String), of(Tag::Int8), false), true},
      {"union", union_of({{0, field("a", of(Tag::Int8))}}), true},
      {"dictionary of structs", *dictionary_datatype(of(Tag::Int8), struct_datatype({field("a", of(Tag::Int8))})),
       true},
      {"dictionary of utf8", *dictionary_datatype(of(Tag::Int8), of(Tag::Utf8String)), false},
      {"run-end-encoded serie", run_ends(serie(of(Tag::Int8))), true},
      {"run-end-encoded int", run_ends(of(Tag::Int8)), false},
      {"dictionary of run-end-encoded struct",
       *dictionary_datatype(of(Tag::Int8), run_ends(struct_datatype({field("a", of(Tag::Int8))}))), true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_nested_datatype(c.type), c.nested) << c.label;
}

}  // namespace
}  // namespace kestrum::datatype

// ---- Variant encoding ------------------------------------------------------------------------

namespace kestrum::variant {
namespace {

// Takes ints so that bytes above 0x7F, such as 200, can be listed without a cast. The std::string
// keeps zero bytes, where a plain C string would end at the first one.
std::string B(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // The loop variable has to be unsigned: with a signed char, a byte of 0x80 or more would shift
  // to a negative index into kDigits. The byte 0x2C gives index 2 and index 12, printed as "2C".
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Unwraps the result directly, so the members passed must form a valid record. The encoder tests
// hand them over out of key order to see them sorted.
Scalar record(std::vector<scalar::OwnedNamedValue> members) {
  return scalar::record_scalar_from_fields(std::move(members)).value();
}
// Nesting calls of this puts one key at each depth, which lets a test choose the total key length
// exactly.
Scalar one(std::string key, Scalar value) { return record({{Text::copy_unchecked(key), std::move(value)}}); }

TEST(EncodeVariant, KeyDictionary) {
  // The lengths sit around the one-byte limit: 200 + 55 = 255 is the largest end offset a single
  // byte can hold, while 200 + 100 = 300 needs two.
  const std::string k200(200, 'k');
  const std::string m100(100, 'm');
  struct Case {
    const char* label;
    Scalar in;
    std::string metadata;
  };
  // The two-key row reads as a count of 2, end offsets running 0, 1, 2, and then the key bytes in
  // ascending order, though the record was given b first. In the last row the final offset 300 is
  // 0x012C, stored low byte first as 0x2C, 0x01. Had the repeated 200-byte key been stored twice,
  // the total would be 500 instead.
  const Case cases[] = {
      {"no keys", Scalar::i32(7), B({0x11, 0x00, 0x00})},
      {"two keys ascending", record({{Text::from_static("b"), Scalar::null()}, {Text::from_static("a"), Scalar::null()}}),
       B({0x11, 0x02, 0x00, 0x01, 0x02, 'a', 'b'})},
      {"255 key bytes keep one-byte offsets", one(k200, one(std::string(55, 'z'), Scalar::null())),
       B({0x11, 0x02, 0x00, 200, 255}) + k200 + std::string(55, 'z')},
      // 300 key bytes need two-byte offsets; "k…" used at two depths is
      // stored once.
      {"256 key bytes or more widen the offsets", one(k200, one(m100, one(k200, Scalar::null()))),
       B({0x51, 0x02, 0x00, 0x00, 0x00, 200, 0x00, 0x2C, 0x01}) + k200 + m100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Result<Variant> got = encode_variant(c.in);
    ASSERT_TRUE(got) << got.error().message();
    // Compared as hex so that a failure shows the differing bytes, most of which are not printable
    // in the short rows.
    EXPECT_EQ(hex(*got->metadata()), hex(c.metadata));
  }
}

TEST(EncodeVariant, ValueBytesAndPassThrough) {
  Result<Variant> plain = encode_variant(Scalar::i8(5));
  ASSERT_TRUE(plain);
  EXPECT_EQ(hex(*plain->value()), "0C 05");

  // The members are given as b, a and must be written as a, b. The boolean takes one byte and the
  // int8 two, like the "0C 05" above, which is where the end offsets 1 and 3 come from.
  Result<Variant> object = encode_variant(record({{Text::from_static("b"), Scalar::i8(1)},
                                                 {Text::from_static("a"), Scalar::boolean(true)}}));
  ASSERT_TRUE(object);
  // Fields in key order a (id 0), b (id 1), offsets 0, 1, 3.
  EXPECT_EQ(hex(*object->value()), "02 02 00 01 00 01 03 04 0C 01");

  // A variant value is handed back as it stands, not encoded again.
  const std::string metadata = B({0x11, 0x01, 0x00, 0x01, 'q'});
  const std::string value = B({0x02, 0x01, 0x00, 0x00, 0x02, 0x0C, 0x05});
  Result<Variant> same = encode_variant(Scalar::variant(metadata, value));
  ASSERT_TRUE(same) << same.error().message();
  // Both buffers are checked because the field ids in the value refer to keys in the metadata;
  // keeping one and rebuilding the other could point an id at the wrong key.
  EXPECT_EQ(hex(*same->metadata()), hex(metadata));
  EXPECT_EQ(hex(*same->value()), hex(value));
}

TEST(EncodeVariant, RefusalsLeaveNothing) {
  // Starts from a null and adds 64 sequences around it, so the depth alone is at fault and not the
  // innermost value.
  Scalar too_deep = Scalar::null();
  for (int i = 0; i < 64; ++i) too_deep = scalar::serie_scalar_from_values(std::vector<Scalar>{too_deep});
  struct Case {
    const char* label;
    Scalar in;
    std::string expected;
  };
  // The largest signed 128-bit number is 2^127 - 1, so 1 << 127 is the smallest uint128 that has
  // to be refused.
  const Case cases[] = {
      {"nested too deeply", too_deep, "a value nested deeper than the parse limit"},
      {"uint128 past 128 signed bits", Scalar::u128(static_cast<unsigned __int128>(1) << 127),
       "a uint128 past what 128 signed bits, the widest a variant holds, state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Result<Variant> got = encode_variant(c.in);
    ASSERT_FALSE(got);
    const auto* codec = error_as<errors::Codec>(got.error());
    ASSERT_NE(codec, nullptr) << got.error().message();
    EXPECT_EQ(codec->format.view(), "variant");
    // A scalar has no text to point into, so both refusals carry position 0.
    EXPECT_EQ(codec->position, 0u);
    EXPECT_EQ(codec->reason.view(), c.expected);
  }
}

}  // namespace
}  // namespace kestrum::variant
