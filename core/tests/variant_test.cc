/*
 * Checks the variant reader against byte strings written out by hand, so an expected result can be
 * traced to the bytes that cause it. Accepted metadata is compared key by key, and accepted values
 * are walked with a visitor that turns its callbacks into one line of text. Refused input is
 * compared as a position and a reason, which pins where a fault is found as well as what it is.
 * The walk takes metadata and value together, because object fields refer to dictionary keys by
 * id. The last test works on the bounds of single children in an offset table.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/error/rep.h"
#include "kestrum/variant/reader.h"
#include "kestrum/variant/variant.h"

namespace kestrum::variant {
namespace {

// Takes ints so that 'a' and 0xFF can stand in one list without a narrowing error; the cast keeps
// the low eight bits. Building a std::string byte by byte also keeps zero bytes, at which a plain
// literal turned into a string would end.
std::string B(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// Gives "position: reason" without the rendered prefix. An error of another kind becomes a text
// that matches no table row, so the test fails showing its message and no null pointer is read.
std::string codec_text(const Error& error) {
  const auto* codec = error_as<errors::Codec>(error);
  if (codec == nullptr) return "not a codec error: " + error.message();
  return std::to_string(codec->position) + ": " + codec->reason.to_string();
}

TEST(VariantMetadata, ValidDictionaries) {
  struct Case {
    std::string bytes;
    std::vector<std::string> keys;
  };
  // In the first byte, the low four bits are the version, 0x10 claims sorted keys, and the top two
  // bits are the offset width less one: 0x51 has width 2, 0x91 width 3, 0xD1 width 4. Then come
  // the key count, one more offset than keys, and the key bytes. In the fourth row the offsets 0,
  // 1, 3 over "aab" give "a" and "ab". Repeated keys pass only where sorting is not claimed, as in
  // "b", "a", "a".
  const Case cases[] = {
      {B({0x01, 0x00, 0x00}), {}},
      {B({0x11, 0x00, 0x00}), {}},
      {B({0x21, 0x00, 0x00}), {}},  // bit 5 means nothing
      {B({0x11, 0x02, 0x00, 0x01, 0x03, 'a', 'a', 'b'}), {"a", "ab"}},
      {B({0x11, 0x02, 0x00, 0x00, 0x01, 'z'}), {"", "z"}},
      {B({0x01, 0x03, 0x00, 0x01, 0x02, 0x03, 'b', 'a', 'a'}), {"b", "a", "a"}},
      {B({0x01, 0x02, 0x00, 0x02, 0x04, 0xC3, 0xA9, 'x', 'y'}), {"\xC3\xA9", "xy"}},
      {B({0x51, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 'k'}), {"k"}},
      {B({0x91, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 'k'}), {"k"}},
      {B({0xD1, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 'k'}), {"k"}},
  };
  for (const Case& c : cases) {
    auto metadata = validate_variant_metadata(c.bytes);
    ASSERT_TRUE(metadata) << metadata.error().message();
    ASSERT_EQ(metadata->size, c.keys.size());
    for (uint64_t i = 0; i < c.keys.size(); ++i) {
      EXPECT_EQ(*variant_dictionary_key(*metadata, i, 0), c.keys[i]);
    }
    // The key count itself is the first id out of range. The last argument is the position the
    // error is to report, which is why the expected text starts with 9 though no byte 9 was read.
    auto past = variant_dictionary_key(*metadata, c.keys.size(), 9);
    ASSERT_FALSE(past);
    EXPECT_EQ(codec_text(past.error()), "9: field id " + std::to_string(c.keys.size()) + " is past the " +
                                            std::to_string(c.keys.size()) + " keys the dictionary holds");
  }
}

TEST(VariantMetadata, Refusals) {
  // Positions count from the start of the metadata. With two keys and one-byte offsets, the
  // offsets fill bytes 2 to 4 and the keys start at 5, so a bad second key of one-byte keys is
  // reported at 6. A count of 0xFF needs 256 offsets, one more than the keys. The bytes 0xC3 0xA9
  // are valid UTF-8 as a whole, but an offset of 1 cuts that one character in two.
  const std::pair<std::string, std::string> cases[] = {
      {"", "0: metadata of no bytes"},
      {B({0x01}), "1: a dictionary size the metadata ends before"},
      {B({0x41, 0x00}), "1: a dictionary size the metadata ends before"},
      {B({0x02, 0x00, 0x00}), "0: version 2 is not the 1 this reads"},
      {B({0x10, 0x00, 0x00}), "0: version 0 is not the 1 this reads"},
      {B({0x01, 0x02, 0x00, 0x01}), "2: 3 dictionary offsets are not held"},
      {B({0x01, 0xFF}), "2: 256 dictionary offsets are not held"},
      {B({0x01, 0x01, 0x01, 0x01, 'a'}), "2: the first dictionary offset is not zero"},
      {B({0x01, 0x02, 0x00, 0x02, 0x01, 'a', 'b'}), "4: a dictionary offset before the one before it"},
      {B({0x01, 0x01, 0x00, 0x01, 'a', 'b'}), "4: 1 key bytes announced, 2 held exactly"},
      {B({0x01, 0x01, 0x00, 0x03, 'a', 'b'}), "4: 3 key bytes announced, 2 held exactly"},
      {B({0x01, 0x01, 0x00, 0x02, 'a', 0xFF}), "5: dictionary key bytes are not UTF-8"},
      {B({0x01, 0x02, 0x00, 0x01, 0x02, 0xC3, 0xA9}), "5: dictionary key 0 offsets split UTF-8 text"},
      {B({0x11, 0x02, 0x00, 0x01, 0x02, 'a', 'a'}),
       "6: a dictionary claiming sorted strings has keys that are not unique"},
      {B({0x11, 0x02, 0x00, 0x01, 0x02, 'b', 'a'}),
       "6: a dictionary claiming sorted strings has keys out of sorted order"},
  };
  for (const auto& [bytes, expected] : cases) {
    auto metadata = validate_variant_metadata(bytes);
    ASSERT_FALSE(metadata) << expected;
    EXPECT_EQ(codec_text(metadata.error()), expected);
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix. It covers the rendered part that codec_text leaves out.
    EXPECT_EQ(metadata.error().message().rfind("invalid variant data at byte ", 0), 0u);
  }
}

TEST(VariantMetadata, Construction) {
  auto good = variant_value_payload(B({0x11, 0x00, 0x00}), B({0x00}));
  ASSERT_TRUE(good);
  Variant copy = *good;
  // Compares addresses, not bytes: a copied variant must share its payload with the one it came
  // from.
  EXPECT_EQ(copy.value().get(), good->value().get());

  auto empty_value = variant_value_payload(B({0x01, 0x00, 0x00}), "");
  ASSERT_FALSE(empty_value);
  EXPECT_EQ(codec_text(empty_value.error()), "0: a value payload of no bytes");
  // The metadata's fault is reported first.
  auto both = variant_value_payload(B({0x01}), "");
  ASSERT_FALSE(both);
  EXPECT_EQ(codec_text(both.error()), "1: a dictionary size the metadata ends before");
}

// Writes what the walk finds as a compact text.
class Recorder : public VariantVisitor {
 public:
  std::string out;
  void null() override { item("null"); }
  void boolean(bool b) override { item(b ? "true" : "false"); }
  void integer(VariantPrimitive, int64_t v) override { item(std::to_string(v)); }
  void float64(double v) override { item("f64:" + std::to_string(v)); }
  void float32(float v) override { item("f32:" + std::to_string(v)); }
  void decimal(VariantPrimitive, __int128 c, uint8_t scale) override {
    // std::to_string has no overload for __int128, hence the cast. The coefficients in the table
    // (12345, -1 and 0) fit 64 bits; a larger one would be cut.
    item("dec:" + std::to_string(static_cast<int64_t>(c)) + "e-" + std::to_string(scale));
  }
  void temporal(VariantPrimitive type, int64_t v) override {
    // Prints the type's number, which is the value's first byte shifted right by two: 0x2C gives
    // 11, 0x44 gives 17.
    item("t" + std::to_string(static_cast<int>(type)) + ":" + std::to_string(v));
  }
  void binary(std::string_view b) override { item("bin:" + std::string(b)); }
  void string(std::string_view s) override { item("'" + std::string(s) + "'"); }
  void uuid(std::span<const uint8_t, 16> u) override { item("uuid:" + std::to_string(u[0]) + ".." + std::to_string(u[15])); }
  void begin_object(uint64_t) override { item("{"); fresh_ = true; }
  // The comma belongs before the key, so it is written here, and keyed_ tells the next item to
  // leave out its own.
  void field(std::string_view key) override { sep(); out.append(key).push_back(':'); keyed_ = true; }
  // Does not go through item(), since a closing brace takes no comma. Clearing fresh_ matters
  // after an empty container, whose next sibling does need one.
  void end_object() override { out.push_back('}'); fresh_ = false; }
  void begin_array(uint64_t) override { item("["); fresh_ = true; }
  void end_array() override { out.push_back(']'); fresh_ = false; }

 private:
  // Writes a comma unless this is the first entry of a container or the root value. For {a:1,b:2},
  // the "{" sets fresh_, so a gets none; a clears it, so b gets one.
  void sep() {
    if (!fresh_ && !out.empty()) out.push_back(',');
    fresh_ = false;
  }
  void item(const std::string& s) {
    if (keyed_) {
      keyed_ = false;
      fresh_ = false;
    } else {
      sep();
    }
    out.append(s);
    // Only the two begin callbacks can match here, because string values arrive in quotes and
    // binary ones behind "bin:".
    if (s == "{" || s == "[") fresh_ = true;
  }
  // True from an opening bracket until the first entry is written.
  bool fresh_ = false;
  // True between a field's key and its value.
  bool keyed_ = false;
};

const std::string kNoKeys = B({0x01, 0x00, 0x00});
// Sorted keys, with id 0 for "a" and id 1 for "b"; the object rows rely on these ids.
const std::string kKeysAB = B({0x11, 0x02, 0x00, 0x01, 0x02, 'a', 'b'});

TEST(VariantValue, ValidValues) {
  struct Case {
    std::string metadata;
    std::string value;
    std::string walked;
  };
  // The low two bits of a value's first byte choose its form: 0 a primitive, 1 a short string, 2
  // an object, 3 an array. The upper six hold the type, the length or the field widths, so 0x09 is
  // a short string of 2 bytes. Numbers are little-endian: 0x34, 0x12 is 0x1234, or 4660. In the
  // first filled object, 2 is the count, 0, 1 the ids and 0, 2, 4 the offsets, with the values
  // from byte 7.
  const Case cases[] = {
      {kNoKeys, B({0x00}), "null"},
      {kNoKeys, B({0x04}), "true"},
      {kNoKeys, B({0x08}), "false"},
      {kNoKeys, B({0x0C, 0xFF}), "-1"},
      {kNoKeys, B({0x10, 0x34, 0x12}), "4660"},
      {kNoKeys, B({0x14, 0xFE, 0xFF, 0xFF, 0xFF}), "-2"},
      {kNoKeys, B({0x18, 1, 0, 0, 0, 0, 0, 0, 0x80}), "-9223372036854775807"},
      {kNoKeys, B({0x1C, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}), "f64:1.000000"},
      {kNoKeys, B({0x38, 0, 0, 0xC0, 0x3F}), "f32:1.500000"},
      {kNoKeys, B({0x20, 0x02, 0x39, 0x30, 0, 0}), "dec:12345e-2"},
      {kNoKeys, B({0x24, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), "dec:-1e-0"},
      {kNoKeys, B({0x28, 38, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "dec:0e-38"},
      {kNoKeys, B({0x2C, 0x01, 0, 0, 0}), "t11:1"},
      {kNoKeys, B({0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), "t12:-1"},
      {kNoKeys, B({0x44, 5, 0, 0, 0, 0, 0, 0, 0}), "t17:5"},
      {kNoKeys, B({0x40, 3, 0, 0, 0, 'a', 'b', 'c'}), "'abc'"},
      {kNoKeys, B({0x3C, 2, 0, 0, 0, 'x', 'y'}), "bin:xy"},
      {kNoKeys, B({0x50, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16}), "uuid:1..16"},
      {kNoKeys, B({0x09, 'h', 'i'}), "'hi'"},
      {kNoKeys, B({0x01}), "''"},
      {kKeysAB, B({0x02, 2, 0, 1, 0, 2, 4, 0x0C, 1, 0x0C, 2}), "{a:1,b:2}"},
      // Children in reverse physical order.
      {kKeysAB, B({0x02, 2, 0, 1, 5, 0, 10, 0x14, 2, 0, 0, 0, 0x14, 1, 0, 0, 0}), "{a:1,b:2}"},
      {kNoKeys, B({0x02, 0, 0}), "{}"},
      {kNoKeys, B({0x03, 0, 0}), "[]"},
      {kNoKeys, B({0x03, 2, 0, 1, 3, 0x00, 0x05, 'h'}), "[null,'h']"},
      // Offset width 2; a large element count; field-id width 2 with offset width 3.
      {kNoKeys, B({0x07, 1, 0, 0, 1, 0, 0x00}), "[null]"},
      {kNoKeys, B({0x13, 1, 0, 0, 0, 0, 1, 0x00}), "[null]"},
      {kKeysAB, B({0x1A, 1, 1, 0, 0, 0, 0, 1, 0, 0, 0x04}), "{b:true}"},
      // A large object holding an array.
      {kKeysAB, B({0x42, 1, 0, 0, 0, 1, 0, 5, 0x03, 1, 0, 1, 0x00}), "{b:[null]}"},
  };
  for (const Case& c : cases) {
    Recorder recorder;
    // Bytes after the value are refused, so a row that passes also shows that the whole payload
    // was used.
    Status st = walk_variant_exact(c.metadata, c.value, recorder);
    ASSERT_TRUE(st) << c.walked << ": " << st.error().message();
    EXPECT_EQ(recorder.out, c.walked);
  }
}

TEST(VariantValue, Refusals) {
  struct Case {
    std::string metadata;
    std::string value;
    std::string refusal;
  };
  // Positions count from the start of the whole payload, even for a fault in a child; its
  // container only adds a prefix to the reason. The decimal4 rows hold 1000000000 and its
  // negative, the smallest coefficients of ten digits. An array count of 4294967295 needs
  // 4294967296 offset bytes, a sum that would wrap to 0 in 32 bits. Field ids 0, 0 fail like 1, 0
  // because names must strictly rise.
  const Case cases[] = {
      {kNoKeys, "", "0: the payload ends before its value does"},
      {kNoKeys, B({0x00, 0x00}), "1: 1 bytes left after the value"},
      {kNoKeys, B({0x54}), "1: primitive type 21 is not one version 1 names"},
      {kNoKeys, B({0xFC}), "1: primitive type 63 is not one version 1 names"},
      {kNoKeys, B({0x0D, 'a', 'b'}), "1: 3 bytes announced, fewer held"},
      {kNoKeys, B({0x14, 1, 2}), "1: 4 bytes announced, fewer held"},
      {kNoKeys, B({0x40, 9, 0, 0}), "1: 4 bytes announced, fewer held"},
      {kNoKeys, B({0x40, 9, 0, 0, 0, 'a'}), "5: 9 bytes announced, fewer held"},
      {kNoKeys, B({0x40, 1, 0, 0, 0, 0xFF}), "6: text that is not UTF-8"},
      {kNoKeys, B({0x05, 0xC3}), "2: text that is not UTF-8"},
      {kNoKeys, B({0x20}), "1: the payload ends before its value does"},
      {kNoKeys, B({0x20, 39, 0, 0, 0, 0}), "2: a scale of 39, past the 38 a variant holds"},
      {kNoKeys, B({0x20, 0, 0x00, 0xCA, 0x9A, 0x3B}), "6: decimal4 holds at most 9 digits; its coefficient has 10"},
      {kNoKeys, B({0x20, 0, 0x00, 0x36, 0x65, 0xC4}), "6: decimal4 holds at most 9 digits; its coefficient has 10"},
      {kNoKeys, B({0x20, 0, 1, 2}), "2: 4 bytes announced, fewer held"},
      // Containers.
      {kNoKeys, B({0x03}), "1: 1 bytes announced, fewer held"},
      {kNoKeys, B({0x03, 2, 0}), "2: 3 bytes announced, fewer held"},
      {kNoKeys, B({0x13, 0xFF, 0xFF, 0xFF, 0xFF}), "5: 4294967296 bytes announced, fewer held"},
      {kNoKeys, B({0x03, 1, 0, 5, 0x00}), "4: 5 value bytes announced, 1 held"},
      {kNoKeys, B({0x03, 0, 1, 0x00}), "2: an empty container whose final offset is not zero"},
      {kNoKeys, B({0x03, 2, 0, 3, 2, 0, 0}), "3: a child offset at or past the end of the values"},
      {kNoKeys, B({0x03, 1, 2, 2, 0, 0}), "2: a child offset at or past the end of the values"},
      {kNoKeys, B({0x03, 1, 0, 2, 0x00, 0x00}), "5: array entry 0 does not fill its declared physical segment"},
      {kNoKeys, B({0x03, 1, 0, 2, 0x0D, 'a'}), "5: array entry 0: 3 bytes announced, fewer held"},
      {kNoKeys, B({0x03, 2, 0, 1, 2, 0x00, 0x54}), "7: array entry 1: primitive type 21 is not one version 1 names"},
      {kKeysAB, B({0x02, 2, 0, 1, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       "4: two children have the same physical offset"},
      {kKeysAB, B({0x02, 2, 0, 1, 1, 5, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       "4: the value bytes start before the first offset"},
      {kKeysAB, B({0x02, 2, 0, 1, 5, 1, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       "4: the value bytes start before the first offset"},
      {kKeysAB, B({0x02, 2, 1, 0, 0, 1, 2, 0x00, 0x00}),
       "3: object fields are not in unsigned UTF-8 name order at \"a\""},
      {kKeysAB, B({0x02, 2, 0, 0, 0, 1, 2, 0x00, 0x00}),
       "3: object fields are not in unsigned UTF-8 name order at \"a\""},
      {kKeysAB, B({0x02, 1, 2, 0, 1, 0x00}), "2: field id 2 is past the 2 keys the dictionary holds"},
      {kKeysAB, B({0x02, 1, 0, 0, 1, 0x54}), "6: object field \"a\": primitive type 21 is not one version 1 names"},
      {kKeysAB, B({0x02, 1, 0, 0, 2, 0x00, 0x00}),
       "6: object field \"a\" does not fill its declared physical segment"},
      {kKeysAB, B({0x02, 1, 0}), "3: 2 bytes announced, fewer held"},
      {kKeysAB, B({0x02, 3, 0, 1}), "2: 3 bytes announced, fewer held"},
      // The metadata is checked before the value.
      {B({0x02, 0x00, 0x00}), B({0x00}), "0: version 2 is not the 1 this reads"},
  };
  for (const Case& c : cases) {
    // Only the error is compared, so the table promises nothing about callbacks made before the
    // refusal.
    Recorder recorder;
    Status st = walk_variant_exact(c.metadata, c.value, recorder);
    ASSERT_FALSE(st) << c.refusal;
    EXPECT_EQ(codec_text(st.error()), c.refusal);
  }
}

// `levels` single-element arrays (offset width 2) around a null.
std::string nested_arrays(int levels) {
  std::string value = B({0x00});
  for (int i = 0; i < levels; ++i) {
    // The child's size becomes the final offset. Each wrap adds six bytes: header, count and two
    // offsets of two bytes. The 44th wrap already holds a child of 1 + 43 * 6 = 259 bytes, too
    // many for a one-byte offset.
    std::size_t n = value.size();
    value = B({0x07, 1, 0, 0, static_cast<int>(n & 0xFF), static_cast<int>(n >> 8)}) + value;
  }
  return value;
}

TEST(VariantValue, NestingLimit) {
  Recorder recorder;
  // The null counts as a level too: 63 arrays and the null make 64, which passes, and one more
  // array does not.
  EXPECT_TRUE(walk_variant_exact(kNoKeys, nested_arrays(63), recorder));
  Status st = walk_variant_exact(kNoKeys, nested_arrays(64), recorder);
  ASSERT_FALSE(st);
  std::string reason;
  for (int i = 0; i < 64; ++i) reason.append("array entry 0: ");
  reason.append("a value nested deeper than the parse limit");
  // Every array adds its own prefix to the reason, hence 64 of them. The position is the null's,
  // after 64 headers of six bytes, or byte 384.
  EXPECT_EQ(codec_text(st.error()), std::to_string(64 * 6) + ": " + reason);
}

}  // namespace
}  // namespace kestrum::variant

namespace kestrum::variant {
namespace {

TEST(VariantSegments, BoundsOfArrayAndObjectTables) {
  // An array table of width 1: entries 0, 3, 7.
  const std::string array("\x00\x03\x07", 3);
  // The fields are the table bytes, the entry width, the child count, the length of the value
  // bytes and, for objects, the child starts in rising order. An array child ends where the next
  // entry begins.
  VariantSegmentTable in_order{array, 1, 2, 7, {}};
  EXPECT_EQ(variant_segment_bounds(in_order, 0), (std::pair<uint64_t, uint64_t>{0, 3}));
  EXPECT_EQ(variant_segment_bounds(in_order, 1), (std::pair<uint64_t, uint64_t>{3, 7}));
  // An object table of width 2: entries 5, 0, 9; children stored out of order.
  const std::string object("\x05\x00\x00\x00\x09\x00", 6);
  VariantSegmentTable shuffled{object, 2, 2, 9, {0, 5}};
  // Child 0 starts at 5, the highest start, so it runs to the end at 9. The next entry, 0, lies
  // before it and cannot be its end; child 1 runs from 0 to the next higher start, 5.
  EXPECT_EQ(variant_segment_bounds(shuffled, 0), (std::pair<uint64_t, uint64_t>{5, 9}));
  EXPECT_EQ(variant_segment_bounds(shuffled, 1), (std::pair<uint64_t, uint64_t>{0, 5}));
  // Width 3 reads three bytes per entry, little-endian.
  const std::string wide("\x00\x00\x00\x01\x00\x01", 6);
  VariantSegmentTable three{wide, 3, 1, 65537, {}};
  // The second entry is 0x01, 0x00, 0x01, that is 1 + 65536 = 65537; reading only two bytes would
  // give 1.
  EXPECT_EQ(variant_segment_bounds(three, 0), (std::pair<uint64_t, uint64_t>{0, 65537}));
}

}  // namespace
}  // namespace kestrum::variant
