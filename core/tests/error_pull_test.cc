#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrum/error/pull.h"

namespace kestrum {
namespace {

// Answers the scripted items in order, then fails (when asked to) or ends.
// Counts its calls and its release.
struct ScriptedSource {
  std::vector<int> items;
  bool fail_after;
  int* calls;
  int* released;
  std::size_t at = 0;

  ~ScriptedSource() { ++*released; }
  Result<std::optional<int>> next() {
    ++*calls;
    if (at < items.size()) return items[at++];
    if (fail_after) return std::unexpected(Error::parse(Word("item"), at, Text::copy_unchecked("damaged")));
    return std::optional<int>();
  }
};

// One pull's answer as text: the item, "end" or "error".
std::string answer_text(const Result<std::optional<int>>& answer) {
  if (!answer) return "error";
  return *answer ? std::to_string(**answer) : "end";
}

TEST(PullNextOwned, ReleasesTheSourceOnItsFirstEndOrFailure) {
  struct Case {
    std::vector<int> items;
    bool fail_after;
    std::vector<std::string> answers;
    int calls;
  };
  const Case cases[] = {
      {{1}, true, {"1", "error", "end", "end"}, 2},
      {{}, false, {"end", "end"}, 1},
      {{4, 5}, false, {"4", "5", "end", "end"}, 3},
      {{}, true, {"error", "end"}, 1},
  };
  for (const Case& c : cases) {
    int calls = 0;
    int released = 0;
    auto slot = std::make_unique<ScriptedSource>(c.items, c.fail_after, &calls, &released);
    std::vector<std::string> answers;
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      answers.push_back(answer_text(pull_next_owned(slot)));
      // The source is released on the pull that ended it, not later.
      if (answers.back() == "end" || answers.back() == "error") {
        EXPECT_EQ(released, 1);
      }
    }
    EXPECT_EQ(answers, c.answers);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(slot, nullptr);
  }
}

TEST(PullNextOwned, EmptySlotAnswersEnd) {
  std::unique_ptr<ScriptedSource> slot;
  EXPECT_EQ(answer_text(pull_next_owned(slot)), "end");
}

}  // namespace
}  // namespace kestrum
