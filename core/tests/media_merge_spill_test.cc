// The rows of new keys that a merge by keys reads back from its spill file.
#include <arrow/api.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kestrum/arrow/schema.h"
#include "kestrum/media/merge.h"
#include "record_fixtures.h"

namespace merge_spill_test {

using namespace kestrum;
namespace fs = std::filesystem;
using testing_support::array_of;

// TMPDIR pointed at a fresh folder while the test runs.
class PrivateTemp {
 public:
  PrivateTemp() {
    std::string pattern = (fs::temp_directory_path() / "merge-spill-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  ~PrivateTemp() {
    if (old_) ::setenv("TMPDIR", old_->c_str(), 1); else ::unsetenv("TMPDIR");
    fs::remove_all(dir_);
  }
  size_t files() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {})); }

 private:
  std::string dir_;
  std::optional<std::string> old_;
};

struct Rows {
  std::string keys;    // a JSON list of texts
  std::string values;  // a JSON list of integers
};

struct SpillCase {
  std::string name;
  std::vector<Rows> written;
  std::string stored_after;    // the value of the stored row "s" in the result
  std::vector<Rows> expected;  // the result's batches after the stored one
};

TEST(MergeSpill, NewKeysComeBackAsOneBatchPerRunOfASpilledBatch) {
  auto schema = arrow::schema({arrow::field("k", arrow::utf8()), arrow::field("v", arrow::int64())});
  auto batch = [&](const Rows& rows) {
    return arrow::RecordBatch::Make(schema, array_of(arrow::utf8(), rows.keys)->length(),
                                    {array_of(arrow::utf8(), rows.keys), array_of(arrow::int64(), rows.values)});
  };
  auto root = arrow_bridge::field_from_arrow_schema("row", *schema);
  ASSERT_TRUE(root);
  const std::vector<SpillCase> cases = {
      {"one spilled batch, in first-appearance order",
       {{R"(["b", "a", "b"])", "[1, 2, 3]"}},
       "[0]",
       {{R"(["b", "a"])", "[3, 2]"}}},
      // a's and c's latest rows stay in the first spilled batch, b's moves to
      // the second: the first batch is met again after the second.
      {"a spilled batch met again",
       {{R"(["a", "b", "c"])", "[1, 2, 3]"}, {R"(["b", "s"])", "[20, 9]"}},
       "[9]",
       {{R"(["a"])", "[1]"}, {R"(["b"])", "[20]"}, {R"(["c"])", "[3]"}}},
      {"consecutive new keys of one spilled batch",
       {{R"(["a", "b"])", "[1, 2]"}, {R"(["c", "d", "a"])", "[3, 4, 5]"}},
       "[0]",
       {{R"(["a"])", "[5]"}, {R"(["b"])", "[2]"}, {R"(["c", "d"])", "[3, 4]"}}},
  };
  for (const SpillCase& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateTemp temp;
    auto stored = arrow::RecordBatchReader::Make({batch({R"(["s"])", "[0]"})}, schema).ValueOrDie();
    std::vector<std::shared_ptr<arrow::RecordBatch>> written;
    for (const Rows& rows : c.written) written.push_back(batch(rows));
    auto merged = media::merge_records_by_keys(stored, arrow::RecordBatchReader::Make(written, schema).ValueOrDie(),
                                               *root,
                                               expression::Selector::columns({Text::from_static("k")}), false);
    ASSERT_TRUE(merged) << merged.error().message();
    EXPECT_EQ(temp.files(), 1u);
    std::vector<std::shared_ptr<arrow::RecordBatch>> got;
    for (;;) {
      std::shared_ptr<arrow::RecordBatch> next;
      ASSERT_TRUE((*merged)->ReadNext(&next).ok());
      if (next == nullptr) break;
      got.push_back(next);
    }
    // The spill file is gone once its last rows were read.
    EXPECT_EQ(temp.files(), 0u);
    ASSERT_EQ(got.size(), c.expected.size() + 1);
    EXPECT_TRUE(got[0]->Equals(*batch({R"(["s"])", c.stored_after}))) << got[0]->ToString();
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_TRUE(got[i + 1]->Equals(*batch(c.expected[i]))) << i << ": " << got[i + 1]->ToString();
    }
  }
}

}  // namespace merge_spill_test
