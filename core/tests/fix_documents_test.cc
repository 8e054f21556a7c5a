/*
 * Checks the conversion of scalar values into typed fix documents, then the conversion between
 * such values and their stored text. The first tests cover empty lists, refusals, and the order
 * and content of what was read. The last test writes a value as text, reads it back and writes it
 * again, expecting the same text, and then tries inputs that either direction must refuse.
 */
#include <gtest/gtest.h>

#include <string>

#include "kestrum/fix/documents.h"
#include "kestrum/scalar/containers.h"

namespace {

using namespace kestrum;
using fix::FixDocumentKind;
using scalar::Scalar;

Scalar text(const char* t) { return Scalar::string(Text::copy_unchecked(t)); }
Scalar list(std::vector<Scalar> items) { return scalar::serie_scalar_from_values(std::move(items)); }

// Returns a fixed marker when the value is read, so a missing refusal shows up as <read> in the
// failed comparison and error() is never called on a success.
std::string refusal(FixDocumentKind kind, const Scalar& value) {
  Result<fix::FixDocument> read = fix::document_from_value(kind, value);
  return read ? std::string("<read>") : read.error().message();
}

// An empty list is valid for each kind, and the variant still has to hold a usable vector that
// visit can ask for empty().
TEST(FixDocuments, EmptyListsAreEmptyDocumentsOfEveryKind) {
  for (FixDocumentKind kind : {FixDocumentKind::Directions, FixDocumentKind::Replacements, FixDocumentKind::IdMap,
                               FixDocumentKind::Names, FixDocumentKind::Tags}) {
    Result<fix::FixDocument> read = fix::document_from_value(kind, list({}));
    ASSERT_TRUE(read);
    std::visit([](const auto& items) { EXPECT_TRUE(items.empty()); }, *read);
  }
}

TEST(FixDocuments, RefusalsNameTheTargetAndTheFirstFault) {
  struct Case {
    FixDocumentKind kind;
    Scalar value;
    const char* message;
  };
  // The result is dereferenced without a check, so these fields must form a valid record. The
  // record then serves as a good first item, which makes the number after it the first fault.
  Scalar direction = *scalar::record_scalar_from_fields({{"code", text("S")}, {"patterns", list({text("x")})}});
  Scalar unknown = *scalar::record_scalar_from_fields({{"code", text("S")}, {"other", text("x")}});
  const Case cases[] = {
      {FixDocumentKind::Names, text("Qty"), "invalid fix names expression at byte 0: expected an array of names, got string"},
      {FixDocumentKind::Tags, text("1"), "invalid fix tags expression at byte 0: expected an array of tags, got string"},
      {FixDocumentKind::Names, list({text("Qty"), text("QTY")}),
       "invalid fix names expression at byte 0: expected each name once, got \"QTY\" twice"},
      {FixDocumentKind::Tags, list({Scalar::i64(448), Scalar::i64(448)}),
       "invalid fix tags expression at byte 0: expected each tag once, got 448 twice"},
      {FixDocumentKind::Directions, list({direction, Scalar::i64(5)}),
       "invalid fix directions expression at byte 0: expected an entry object, got i64"},
      {FixDocumentKind::IdMap, list({text("map")}),
       "invalid fix idmap expression at byte 0: expected an entry object, got string"},
      {FixDocumentKind::Directions, list({unknown}), "invalid fix directions expression at byte 0: unknown key other"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.kind, c.value), c.message);
  // Zero and -3 are below the range, 2147483648 is one above the largest int32_t, and 7 is a text
  // and not a number. Just the start of the message is compared, because its end names the
  // offending value.
  for (Scalar bad : {Scalar::i64(0), Scalar::i64(-3), Scalar::i64(2147483648), text("7")}) {
    EXPECT_TRUE(refusal(FixDocumentKind::Tags, list({bad})).starts_with(
        "invalid fix tags expression at byte 0: expected a positive tag, got "));
  }
}

TEST(FixDocuments, EntriesAndListsKeepTheirOrder) {
  // role is given as null and must read like a key that was left out, so the optional stays empty
  // and the entry is not refused.
  Scalar idmap = *scalar::record_scalar_from_fields(
      {{"map", text("AltIDs")}, {"key", text("K")}, {"follow", Scalar::boolean(true)}, {"role", Scalar::null()}});
  Result<fix::FixDocument> read = fix::document_from_value(FixDocumentKind::IdMap, list({idmap}));
  ASSERT_TRUE(read);
  // A reference into read, so read must outlive it. std::get throws if the variant holds another
  // kind's vector.
  const auto& entries = std::get<std::vector<fix::IdMapEntry>>(*read);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].map.view(), "AltIDs");
  EXPECT_TRUE(entries[0].follow);
  EXPECT_FALSE(entries[0].role.has_value());

  // Integers of different widths, signed or not, end up as int32_t. The larger tag comes first on
  // purpose: a result sorted by value would be 35, 1129 and fail.
  Result<fix::FixDocument> tags =
      fix::document_from_value(FixDocumentKind::Tags, list({Scalar::u16(1129), Scalar::i8(35)}));
  ASSERT_TRUE(tags);
  EXPECT_EQ(std::get<std::vector<int32_t>>(*tags), (std::vector<int32_t>{1129, 35}));
}

}  // namespace

namespace {

TEST(FixDocumentTexts, StoredTextsReadAndWriteBackEqual) {
  Scalar names = list({text("Ticker"), text("Sym")});
  // The written form is itself a scalar holding text, so it can be passed straight to
  // fix_document_from_text below.
  auto written = fix::fix_document_to_text(FixDocumentKind::Names, names);
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(written->text_payload().view(), R"(["Ticker","Sym"])");
  auto read = fix::fix_document_from_text(FixDocumentKind::Names, *written);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*fix::fix_document_to_text(FixDocumentKind::Names, *read)->text_payload().view().data(), '[');
  // The value read back must give the same text again: compact, with no space after the comma, and
  // in the original order.
  EXPECT_EQ(fix::fix_document_to_text(FixDocumentKind::Names, *read)->text_payload().view(), R"(["Ticker","Sym"])");

  auto idmap = fix::fix_document_from_text(FixDocumentKind::IdMap, text(R"([{"map":"altids","key":"K","follow":true}])"));
  ASSERT_TRUE(idmap.has_value()) << idmap.error().message();

  struct Case {
    FixDocumentKind kind;
    Scalar value;
    // Chooses the direction: true writes the value as text, false reads the value as stored text.
    bool to_text;
    const char* message;
  };
  // The number 3 appears twice because each row looks for one fragment, and two parts of the same
  // message are wanted. The text [1, breaks off inside the list, while [0] is well formed and
  // fails the rule for tags. In the last row the writer is given text that is already written, and
  // it refuses instead of quoting it a second time.
  const Case refused[] = {
      {FixDocumentKind::Names, Scalar::i64(3), false, "FIX:names"},
      {FixDocumentKind::Names, Scalar::i64(3), false, "expected its text, got"},
      {FixDocumentKind::Tags, text("[1,"), false, "fix tags"},
      {FixDocumentKind::Tags, text("[0]"), false, "expected a positive tag"},
      {FixDocumentKind::Names, text("[\"a\"]"), true, "expected the document itself, got the text [\"a\"]"},
  };
  for (const Case& c : refused) {
    auto result = c.to_text ? fix::fix_document_to_text(c.kind, c.value) : fix::fix_document_from_text(c.kind, c.value);
    // Stops before error() is used on a success, and prints the expected fragment to identify the
    // row.
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_NE(result.error().message().find(c.message), std::string::npos) << result.error().message();
  }
}

}  // namespace
