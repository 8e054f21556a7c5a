#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "kestrum/fix/code_memo.h"
#include "kestrum/fix/codeset.h"

namespace {

using namespace kestrum;

const std::string kSides = R"j([{"value":"1","name":"Buy","aliases":["B"]},{"value":"2","name":"Sell","doc":"a sale (Vente)"},)j"
                           R"j({"value":"5","name":"5","doc":"short (12)"}])j";
const std::string kSplit = R"j([{"value":"A","name":"Alpha","aliases":["X"],"doc":"first (Ex)"},)j"
                           R"j({"value":"B","name":"Beta","aliases":["X"]}])j";

TEST(FixCodeResolution, ByValueThenNameOrAliasThenDescription) {
  struct Case {
    const std::string* set;
    const char* query;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {&kSides, "1", "1"},     {&kSides, "BUY", "1"},   {&kSides, "b-u-y", "1"}, {&kSides, "B", "1"},
      {&kSides, "vente", "2"}, {&kSides, "3", {}},      {&kSides, "", {}},
      // A name that repeats its value answers only to the value itself; a
      // description of digits names nothing.
      {&kSides, "5", "5"},     {&kSides, "12", {}},
      // Two codes answer to the alias: a description decides, else nothing.
      {&kSplit, "X", {}},      {&kSplit, "ex", "A"},    {&kSplit, "beta", "B"},
  };
  for (const Case& c : cases) EXPECT_EQ(fix::resolve_code_value(*c.set, c.query), c.code) << c.query;
  EXPECT_EQ(fix::resolve_code_value("[{\"value\":\"1\",\"name\":\"Buy\"},{broken", "buy"), "1") << "the codes before damage";
}

// Resolutions counted, so that what the memo keeps shows in what it resolves again.
std::atomic<int> resolutions{0};
fix::CodeAnswer counted(std::string_view codeset, std::string_view text) {
  ++resolutions;
  return fix::resolve_code_value(codeset, text);
}

TEST(FixCodeMemo, AnswersAreKeptPerFieldAndBounded) {
  fix::CodeMemo memo(&counted);
  int side = 0;
  int other = 0;
  resolutions = 0;
  EXPECT_EQ(memo.memo_code_value(&side, nullptr, "Buy"), std::nullopt) << "a field reading by no code set";
  EXPECT_EQ(resolutions, 0);
  EXPECT_EQ(memo.memo_code_value(&side, &kSides, "Buy"), "1");
  EXPECT_EQ(memo.memo_code_value(&side, &kSides, "nothing"), std::nullopt);
  EXPECT_EQ(memo.memo_code_value(&side, &kSides, "nothing"), std::nullopt) << "a none is kept like any answer";
  EXPECT_EQ(resolutions, 2);
  // Another thread finds the shared answers without resolving them again.
  std::thread([&] {
    EXPECT_EQ(memo.memo_code_value(&side, &kSides, "Buy"), "1");
    EXPECT_EQ(memo.memo_code_value(&other, &kSides, "Buy"), "1") << "answers are kept per field";
  }).join();
  EXPECT_EQ(resolutions, 3);

  // A full field still answers new texts without keeping them.
  for (std::size_t i = 0; i < fix::CodeMemo::kFieldBound; ++i)
    (void)memo.memo_code_value(&other, &kSides, "t" + std::to_string(i));
  resolutions = 0;
  EXPECT_EQ(memo.memo_code_value(&other, &kSides, "sell"), "2");
  EXPECT_EQ(memo.memo_code_value(&other, &kSides, "sell"), "2");
  EXPECT_EQ(resolutions, 2);
  EXPECT_EQ(memo.memo_code_value(&other, &kSides, "t7"), std::nullopt);
  EXPECT_EQ(resolutions, 2) << "the texts kept before the bound stay";
}

}  // namespace
