/*
 * Runs capture_column_names over a table of capture lists and compares both the names it returns
 * and the diagnostics it appends. A capture pairs a value with a name, and a third member of true
 * marks it as the #-marked twin of a bare key. The cases pin when a marked capture keeps its name,
 * moves to a later index or is left with none.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kestrum/text/capture_names.h"

namespace kestrum::text {
namespace {

// names has one slot per capture, in capture order, where nullopt means the capture is left
// without a name. diagnostics holds pairs of name and message in the order reported.
struct Case {
  const char* label;
  std::vector<Capture> captures;
  std::vector<std::optional<std::string>> names;
  std::vector<std::pair<std::string, std::string>> diagnostics;
};

TEST(CaptureNames, MarkedTwinsKeepRenumberOrYield) {
  // The case with " n/a " matches "N/A" here, so null spellings are compared without regard to
  // case or surrounding blanks.
  const std::vector<std::string> nulls = {"null", "N/A"};
  const std::vector<Case> cases = {
      {"no mark keeps every name", {{"D", "MsgType"}, {"1", "x"}}, {"MsgType", "x"}, {}},
      {"agreeing twin yields", {{"D", "MsgType"}, {"D", "msg_type", true}}, {"MsgType", std::nullopt}, {}},
      {"disagreeing twin yields with a diagnostic",
       {{"D", "MsgType"}, {" F ", "Msg-Type", true}},
       {"MsgType", std::nullopt},
       {{"MsgType", "a #-marked twin states F where the bare key states D"}}},
      {"a null bare value hides no twin", {{" n/a ", "MsgType"}, {"D", "msgtype", true}}, {"MsgType", "msgtype"}, {}},
      {"an indexed twin is numbered after the stated entries",
       {{"a", "Party[0]"}, {"b", "Party[1]"}, {"c", "Party[0]", true}},
       {"Party[0]", "Party[1]", "Party[2]"},
       {}},
      {"an indexed twin of an unindexed key starts at its own index",
       {{"a", "Party"}, {"c", "Party[1]", true}},
       {"Party", "Party[1]"},
       {}},
      {"no bare key keeps the marked name", {{"1", "Side", true}}, {"Side"}, {}},
      {"a #-named twin looks among the marked ones too",
       {{"x", "Side", true}, {"y", "#Side", true}},
       {"Side", std::nullopt},
       {{"#Side", "a #-marked twin states y where the bare key states x"}}},
  };
  for (const Case& c : cases) {
    std::vector<CaptureDiagnostic> diagnostics;
    EXPECT_EQ(capture_column_names(c.captures, nulls, diagnostics), c.names) << c.label;
    std::vector<std::pair<std::string, std::string>> got;
    // Flattened to pairs so that one comparison covers the text, order and number of the
    // diagnostics.
    for (const CaptureDiagnostic& d : diagnostics) got.emplace_back(d.name, d.message);
    EXPECT_EQ(got, c.diagnostics) << c.label;
  }
}

}  // namespace
}  // namespace kestrum::text
