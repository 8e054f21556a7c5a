/*
 * Runs one parameterized test over a table of in-memory values, each turned into a typed document
 * by document_from_value. Each row names the document kind, a function that builds the value, and
 * either the exact refusal or the number of items expected. The small builders at the top assemble
 * texts, lists and keyed entries for the rows. No text is parsed here, so the refusals report byte
 * 0.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kestrum/fix/document_values.h"
#include "kestrum/scalar/containers.h"

namespace {

using namespace kestrum;
using fix::FixDocumentKind;

Scalar text(const char* t) { return Scalar::string(Text::from_lossy(std::string(t))); }
Scalar list(std::vector<Scalar> items) { return scalar::serie_scalar_from_values(std::move(items)); }
// Takes the pairs by value so that the scalars can be moved out of them. A record that cannot be
// built is reported with EXPECT, because ASSERT needs a function returning void, and a null scalar
// is returned so the caller can go on.
Scalar entry(std::vector<std::pair<const char*, Scalar>> pairs) {
  std::vector<std::pair<Scalar, Scalar>> entries;
  for (auto& [key, value] : pairs) entries.emplace_back(text(key), std::move(value));
  Result<Scalar> record = scalar::record_scalar_from_map_entries(std::move(entries));
  EXPECT_TRUE(record.has_value());
  return record ? *record : Scalar::null();
}

struct DocumentCase {
  // Becomes the last part of the test name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* label;
  FixDocumentKind kind;
  // A function and not a ready value, so the scalar is built inside the running test and a failed
  // check in entry is reported against that case.
  std::function<Scalar()> value;
  const char* refusal;  // the whole message, or null when the value reads
  std::size_t items;    // how many the document holds when it reads
};

class DocumentFromValue : public ::testing::TestWithParam<DocumentCase> {};

// Refusal rows must match the whole message, so a change of wording fails here too. The items
// count is not looked at for them, which is why they carry 0.
TEST_P(DocumentFromValue, ReadsTheListOrRefusesItsFirstBadItem) {
  const DocumentCase& c = GetParam();
  Result<fix::FixDocument> read = fix::document_from_value(c.kind, c.value());
  if (c.refusal != nullptr) {
    // Must stop the test when the value was read, since there is then no error to take the message
    // from.
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), c.refusal);
    return;
  }
  ASSERT_TRUE(read.has_value()) << read.error().message();
  // The document is a variant with a different item type for each kind. The generic lambda needs
  // nothing but size(), so one line serves every kind in the table.
  EXPECT_EQ(std::visit([](const auto& items) { return items.size(); }, *read), c.items);
}

// Tags must be integers from 1 to 2147483647, the largest signed 32-bit value: that one is
// accepted, and 2147483648, passed as i64, is refused. The text 448 is refused although it prints
// like the number, because the type of the scalar counts. Names are compared without regard to
// case, so Qty followed by QTY is a repeat, quoted in its second spelling. In the list of Qty and
// a"b the first item is fine, so the message is about the second.
INSTANTIATE_TEST_SUITE_P(
    FixDocuments, DocumentFromValue,
    ::testing::Values(
        DocumentCase{"EmptyNames", FixDocumentKind::Names, [] { return list({}); }, nullptr, 0},
        DocumentCase{"EmptyDirections", FixDocumentKind::Directions, [] { return list({}); }, nullptr, 0},
        DocumentCase{"NamesNotAList", FixDocumentKind::Names, [] { return text("Qty"); },
                     "invalid fix names expression at byte 0: expected an array of names, got string", 0},
        DocumentCase{"EntriesNotAList", FixDocumentKind::IdMap, [] { return Scalar::i64(3); },
                     "invalid fix idmap expression at byte 0: expected an array of entries, got i64", 0},
        DocumentCase{"ASpaceBetweenLettersIsAWord", FixDocumentKind::Names, [] { return list({text("Order Qty")}); },
                     nullptr, 1},
        DocumentCase{"AQuoteIsNoWord", FixDocumentKind::Names, [] { return list({text("Qty"), text("a\"b")}); },
                     "invalid fix names expression at byte 0: expected a word, got a\"b", 0},
        DocumentCase{"AnEmptyTextIsNoWord", FixDocumentKind::Names, [] { return list({text("")}); },
                     "invalid fix names expression at byte 0: expected a word, got ", 0},
        DocumentCase{"ANumberIsNoWord", FixDocumentKind::Names, [] { return list({Scalar::i64(5)}); },
                     "invalid fix names expression at byte 0: expected a word, got 5", 0},
        DocumentCase{"ANameRepeatedInAnotherCase", FixDocumentKind::Names, [] { return list({text("Qty"), text("QTY")}); },
                     "invalid fix names expression at byte 0: expected each name once, got \"QTY\" twice", 0},
        DocumentCase{"Tags", FixDocumentKind::Tags, [] { return list({Scalar::i64(448), Scalar::i32(2147483647)}); },
                     nullptr, 2},
        DocumentCase{"TagZero", FixDocumentKind::Tags, [] { return list({Scalar::i64(0)}); },
                     "invalid fix tags expression at byte 0: expected a positive tag, got 0", 0},
        DocumentCase{"TagPastTheSignedRange", FixDocumentKind::Tags, [] { return list({Scalar::i64(2147483648)}); },
                     "invalid fix tags expression at byte 0: expected a positive tag, got 2147483648", 0},
        DocumentCase{"ANegativeTag", FixDocumentKind::Tags, [] { return list({Scalar::i64(-448)}); },
                     "invalid fix tags expression at byte 0: expected a positive tag, got -448", 0},
        DocumentCase{"ATextIsNoTag", FixDocumentKind::Tags, [] { return list({text("448")}); },
                     "invalid fix tags expression at byte 0: expected a positive tag, got 448", 0},
        DocumentCase{"ATagRepeated", FixDocumentKind::Tags, [] { return list({Scalar::i64(448), Scalar::i64(448)}); },
                     "invalid fix tags expression at byte 0: expected each tag once, got 448 twice", 0},
        DocumentCase{"Directions", FixDocumentKind::Directions,
                     [] { return list({entry({{"code", text("1")}, {"patterns", list({text("^IN")})}})}); }, nullptr, 1},
        DocumentCase{"ADirectionAfterANumber", FixDocumentKind::Directions,
                     [] { return list({entry({{"code", text("1")}}), Scalar::i64(2)}); },
                     "invalid fix directions expression at byte 0: expected an entry object, got 2", 0},
        DocumentCase{"AnUnknownKey", FixDocumentKind::Replacements,
                     [] { return list({entry({{"plan", text("x")}, {"note", text("y")}})}); },
                     "invalid fix replacements expression at byte 0: unknown key note", 0},
        DocumentCase{"IdMap", FixDocumentKind::IdMap,
                     [] {
                       // An entry can mix value types: map and key are texts, follow is a boolean.
                       // It is built as a list of key and value pairs, and its keys are all known
                       // to this kind.
                       return list({entry({{"map", text("altids")}, {"key", text("ORDERID")},
                                           {"follow", Scalar::boolean(true)}})});
                     },
                     nullptr, 1}),
    [](const ::testing::TestParamInfo<DocumentCase>& info) { return std::string(info.param.label); });

}  // namespace
