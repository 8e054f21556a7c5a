// The expansion of FIX metadata texts in value trees: records become
// mappings in their own order, only texts under a "metadata" member reach
// the decoder, sequences come back as series of walked items, and the first
// failure is the whole answer.
#include "kestrum/scalar/metadata_walk.h"

#include <string>
#include <utility>
#include <vector>

#include "kestrum/scalar/containers.h"

namespace kestrum::scalar {
namespace {

Scalar str(std::string_view s) { return Scalar::string(Text::copy_unchecked(s)); }

Scalar record(std::vector<OwnedNamedValue> entries) {
  Result<Scalar> built = record_scalar_from_fields(std::move(entries));
  EXPECT_TRUE(built.has_value());
  return std::move(*built);
}

Scalar mapping(std::vector<std::pair<Scalar, Scalar>> pairs) {
  Result<Scalar> built = mapping_scalar_from_pairs(std::move(pairs));
  EXPECT_TRUE(built.has_value());
  return std::move(*built);
}

OwnedNamedValue member(std::string_view name, Scalar value) { return {Text::copy_unchecked(name), std::move(value)}; }

// Records every call; the expanded value is the code next to the stored
// value, so a test sees which key reached the decoder with what.
struct Recorder {
  // Holds the calls in order of arrival. An empty list means that no text reached the decoder.
  std::vector<std::pair<uint8_t, Scalar>> calls;
  // The returned function points back at this recorder, so the recorder must outlive every walk
  // that uses it and must not be moved meanwhile.
  FixMetadataDecoder decoder() {
    return [this](uint8_t code, const Scalar& stored) -> Result<Scalar> {
      calls.emplace_back(code, stored);
      return serie_scalar_from_pair(Scalar::u8(code), stored);
    };
  }
};

// Builds what Recorder's decoder returns for a call. The two must keep the same shape, or each
// comparison with a decoded value fails.
Scalar decoded(uint8_t code, Scalar stored) { return serie_scalar_from_pair(Scalar::u8(code), std::move(stored)); }

// The names of a mapping's keys in order.
std::vector<std::string> keys_of(const Scalar& value) {
  // Reads through scalar_text without a check, so the mapping may hold only keys that have a text.
  // The walk's output does, since it leaves out the other keys.
  std::vector<std::string> out;
  for (const auto& [key, item] : value.mapping_pairs()) out.emplace_back(*scalar_text(key));
  return out;
}

TEST(ExpandFixMetadata, RecordBecomesMappingWithDecodedTags) {
  Recorder recorder;
  Scalar tree = record({member("a", Scalar::i64(7)),
                        member("metadata", record({member("FIX:tags", str("[35]")), member("other", str("x"))}))});
  Result<Scalar> out = expand_fix_metadata(std::move(tree), recorder.decoder());
  // Stops with the error's own message when the walk fails, as the lines below read through out.
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->kind(), ScalarKind::Map);
  EXPECT_EQ(keys_of(*out), (std::vector<std::string>{"a", "metadata"}));
  const Scalar expected =
      mapping({{str("a"), Scalar::i64(7)},
               {str("metadata"), mapping({{str("FIX:tags"), decoded(4, str("[35]"))}, {str("other"), str("x")}})}});
  EXPECT_EQ(*out, expected);
  ASSERT_EQ(recorder.calls.size(), 1u);
  // Code 4 is FIX:tags; a single call in all shows that its neighbour "other" was passed over.
  EXPECT_EQ(recorder.calls[0].first, 4);
}

// The code is the key's position in kFixMetadataKeys, so reordering that array changes what a
// decoder is given. The loop covers codes 0 to 4 with a fresh recorder each, so no call is carried
// over from the round before.
TEST(ExpandFixMetadata, EachKeyReachesTheDecoderWithItsCode) {
  for (uint8_t code = 0; code < 5; ++code) {
    SCOPED_TRACE(std::string(kFixMetadataKeys[code]));
    Recorder recorder;
    Scalar metadata = mapping({{str(kFixMetadataKeys[code]), str("[]")}});
    // Here the metadata member is itself a mapping, while the test above uses a record; both forms
    // must be searched for keys.
    Result<Scalar> out = expand_fix_metadata(record({member("metadata", std::move(metadata))}), recorder.decoder());
    ASSERT_TRUE(out.has_value()) << out.error().message();
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(recorder.calls[0].first, code);
    // The decoder must get the text as stored, brackets and all, not a parsed list.
    EXPECT_EQ(recorder.calls[0].second, str("[]"));
  }
}

TEST(ExpandFixMetadata, OnlyKeyedMetadataMembersAreDecoded) {
  struct Case {
    const char* label;
    Scalar tree;
    Scalar expected;
  };
  // A metadata member's own nested values are copied, not walked: the
  // record under "nested" stays a record.
  Scalar nested = record({member("FIX:names", str("[\"x\"]"))});
  // All three trees contain a FIX key name, and none may cause a call. In the first it is the
  // value; in the second the keys sit under no metadata member; in the third the key is one level
  // too deep, inside "nested". The expected trees also show the conversion: records on the walked
  // path turn into mappings, while the values a metadata member holds are left alone.
  Case cases[] = {
      {"a text metadata member is kept",
       record({member("metadata", str("FIX:tags"))}),
       mapping({{str("metadata"), str("FIX:tags")}})},
      {"a key outside any metadata member is walked, not decoded",
       record({member("FIX:tags", str("[1]")), member("x", record({member("FIX:names", str("[]"))}))}),
       mapping({{str("FIX:tags"), str("[1]")}, {str("x"), mapping({{str("FIX:names"), str("[]")}})}})},
      {"a metadata member's other members are copied as they are",
       record({member("metadata", record({member("nested", nested)}))}),
       mapping({{str("metadata"), mapping({{str("nested"), nested}})}})},
  };
  // The loop variable isn't const, because each tree is moved into the walk.
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    Recorder recorder;
    Result<Scalar> out = expand_fix_metadata(std::move(c.tree), recorder.decoder());
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(*out, c.expected);
    EXPECT_TRUE(recorder.calls.empty());
  }
  // The copied record keeps its kind.
  Recorder recorder;
  Result<Scalar> out =
      expand_fix_metadata(record({member("metadata", record({member("nested", nested)}))}), recorder.decoder());
  ASSERT_TRUE(out.has_value());
  // Asks for the kind directly: a nested record that had been walked would show up here as a Map.
  EXPECT_EQ(scalar_member(*scalar_member(*out, "metadata"), "nested")->kind(), ScalarKind::Struct);
}

TEST(ExpandFixMetadata, WalksIntoRecordsAndSequences) {
  Recorder recorder;
  // metadata two records deep.
  Scalar deep = record({member("outer", record({member("inner", record({member(
                                                  "metadata", mapping({{str("FIX:names"), str("[\"n\"]")}}))}))}))});
  Result<Scalar> out = expand_fix_metadata(std::move(deep), recorder.decoder());
  ASSERT_TRUE(out.has_value()) << out.error().message();
  const Scalar* metadata = scalar_member(*scalar_member(*scalar_member(*out, "outer"), "inner"), "metadata");
  ASSERT_NE(metadata, nullptr);
  // Code 3 is FIX:names. The decoder must be reached below two records that hold no metadata of
  // their own except at the last level.
  EXPECT_EQ(*metadata, mapping({{str("FIX:names"), decoded(3, str("[\"n\"]"))}}));

  // A fixed-size sequence of records comes back as a serie of mappings.
  std::vector<Scalar> items;
  items.push_back(record({member("metadata", record({member("FIX:tags", str("[1]"))}))}));
  items.push_back(record({member("b", Scalar::boolean(true))}));
  // The walk rebuilds the sequence, so the fixed-size kind isn't carried over. Both items turn
  // into mappings, including the one without metadata.
  Scalar fixed = Scalar::serie_of(ScalarKind::FixedSizeSerie, Arc<std::vector<Scalar>>::make(std::move(items)));
  out = expand_fix_metadata(std::move(fixed), recorder.decoder());
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->kind(), ScalarKind::Serie);
  ASSERT_EQ(out->serie_items().size(), 2u);
  for (const Scalar& item : out->serie_items()) EXPECT_EQ(item.kind(), ScalarKind::Map);
  EXPECT_EQ(out->serie_items()[0], mapping({{str("metadata"), mapping({{str("FIX:tags"), decoded(4, str("[1]"))}})}}));
}

TEST(ExpandFixMetadata, LeavesComeBackUnchanged) {
  Recorder recorder;
  // The text equals a FIX key and the bytes spell "metadata", yet both are plain values with no
  // member above them, so neither may reach the decoder.
  const Scalar leaves[] = {Scalar::i64(-3), str("FIX:tags"), Scalar::null(), Scalar::bytes("metadata")};
  for (const Scalar& leaf : leaves) {
    SCOPED_TRACE(std::string(scalar_kind_name(leaf)));
    // The leaf is const, so the walk can't take its contents, and it is still whole for the
    // comparison below.
    Result<Scalar> out = expand_fix_metadata(leaf, recorder.decoder());
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->same_representation(leaf));
  }
  EXPECT_TRUE(recorder.calls.empty());
}

TEST(ExpandFixMetadata, MappingKeysWithoutTextAreLeftOut) {
  Recorder recorder;
  // Three sorts of key: the integer has no text and is dropped along with its value, the side
  // reads as BUY and is replaced by that text, and the text key stays.
  Scalar tree = mapping({{Scalar::i64(1), str("dropped")}, {Scalar::side(1), str("kept")}, {str("z"), Scalar::i32(2)}});
  Result<Scalar> out = expand_fix_metadata(std::move(tree), recorder.decoder());
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, mapping({{str("BUY"), str("kept")}, {str("z"), Scalar::i32(2)}}));
}

TEST(ExpandFixMetadata, FirstFailureIsTheAnswer) {
  // Two keys of one text: the second takes the first's value, and the
  // mapping refuses the repeat.
  Recorder recorder;
  // The input itself is a valid mapping, since a side and a text are different keys. They meet
  // only once the walk turns side 1 into "BUY".
  Scalar repeated = mapping({{Scalar::side(1), Scalar::i32(1)}, {str("BUY"), Scalar::i32(2)}});
  Result<Scalar> out = expand_fix_metadata(std::move(repeated), recorder.decoder());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), Error::codec("value", 1, Text::from_static("mapping contains a duplicate key")).message());

  // The decoder's failure for FIX:names, inside a sequence item, ends the walk.
  int calls = 0;
  // Counts before it decides, so the failed call is counted too. Codes other than 3 return a copy
  // of the stored value, which means only FIX:names can fail.
  FixMetadataDecoder failing = [&calls](uint8_t code, const Scalar& stored) -> Result<Scalar> {
    ++calls;
    if (code == 3) return Error::invalid_metadata_value(Text::from_static("FIX:names"), Text::from_static("bad names"));
    return clone_value(stored);
  };
  // The failing text comes first: it is in the first item, ahead of FIX:tags, with a second item
  // behind it that this decoder would accept.
  Scalar tree = serie_scalar_from_pair(
      record({member("metadata", record({member("FIX:names", str("{")), member("FIX:tags", str("[1]"))}))}),
      record({member("metadata", record({member("FIX:tags", str("[2]"))}))}));
  out = expand_fix_metadata(std::move(tree), failing);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(),
            Error::invalid_metadata_value(Text::from_static("FIX:names"), Text::from_static("bad names")).message());
  // One call means that neither the FIX:tags beside the failure nor the second item was tried.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace kestrum::scalar
